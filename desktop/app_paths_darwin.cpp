/*
 * Uses $HOME's Library/Application Support, refusing an unset or relative $HOME so the result
 * stays absolute.
 */
#include <cstdlib>

#include "desktop/app_paths.h"

namespace tr::desktop {

Result<std::string> userConfigDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return Error("$HOME is not defined");
  return std::string(home) + "/Library/Application Support";
}

}  // namespace tr::desktop
