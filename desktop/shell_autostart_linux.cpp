#include "common/process.h"
#include "desktop/app_paths.h"
#include "desktop/shell.h"

namespace tr::desktop {

// An XDG autostart entry that starts this very executable with "--background".
std::shared_ptr<Autostart> createAutostart() {
  auto config = userConfigDir();
  auto exe = executablePath();
  return std::make_shared<XdgAutostart>(config.ok() ? *config : std::string(), exe.ok() ? *exe : std::string());
}

}  // namespace tr::desktop
