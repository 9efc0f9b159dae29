#include <cerrno>
#include <climits>
#include <unistd.h>

#include "common/process.h"

namespace tr {

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink does not terminate the text, so the length n builds the string.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return sysError("readlink /proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tr
