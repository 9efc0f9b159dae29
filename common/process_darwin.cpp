/*
 * Returns the running program's absolute path on macOS: dyld first reports the buffer size needed,
 * then realpath resolves links.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mach-o/dyld.h>

#include "common/process.h"

namespace tr {

Result<std::string> executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Error("executable path unavailable");
  char real[PATH_MAX];
  if (::realpath(buf.c_str(), real) == nullptr) return sysError("realpath " + buf, errno);
  return std::string(real);
}

}  // namespace tr
