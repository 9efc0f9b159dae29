#include <cstdlib>
#include <unistd.h>

#include "desktop/shell_instance.h"

namespace tr::desktop {

Result<std::string> userRuntimeDir() {
  // The per-user temporary folder under /var/folders is private to the user.
  char buf[1024];
  size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
  if (n > 0 && n <= sizeof buf) {
    std::string dir(buf);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  return privateDirUnder("/tmp");
}

}  // namespace tr::desktop
