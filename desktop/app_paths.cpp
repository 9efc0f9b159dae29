/*
 * Resolves the app's folder, preferring an explicit configDir over the platform's user
 * configuration directory and passing on that lookup's error.
 */
#include "desktop/app_paths.h"

#include "common/fs.h"

namespace tr::desktop {

Result<std::string> AppPaths::config() const {
  if (!configDir.empty()) return configDir;
  return userConfigDir();
}

Result<std::string> AppPaths::appDir() const {
  auto dir = config();
  if (!dir.ok()) return dir.error();
  return joinPath(*dir, "Tessaroute");
}

}  // namespace tr::desktop
