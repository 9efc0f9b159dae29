/*
 * Uses a non-empty $XDG_CONFIG_HOME, else $HOME/.config; a relative value is an error rather than
 * a fallback, so the result stays absolute.
 */
#include <cstdlib>

#include "desktop/app_paths.h"

namespace tr::desktop {

Result<std::string> userConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] != '\0') {
    if (xdg[0] != '/') return Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

}  // namespace tr::desktop
