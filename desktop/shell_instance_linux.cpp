#include <cstdlib>

#include "desktop/shell_instance.h"

namespace tr::desktop {

Result<std::string> userRuntimeDir() {
  // The session manager makes it private to the user and removes it at log-out.
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/') return std::string(dir);
  const char* tmp = std::getenv("TMPDIR");
  return privateDirUnder(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
}

}  // namespace tr::desktop
