// Where the app keeps its own files: the "Tessaroute" folder under the user's
// configuration directory (macOS: ~/Library/Application Support; Linux:
// $XDG_CONFIG_HOME or ~/.config). Tests point it at a temporary directory.
#pragma once

#include <string>

#include "common/error.h"

namespace tr::desktop {

// The user's configuration directory, always absolute.
Result<std::string> userConfigDir();

struct AppPaths {
  std::string configDir;  // empty: the user's configuration directory

  Result<std::string> config() const;
  // <config>/Tessaroute
  Result<std::string> appDir() const;
};

}  // namespace tr::desktop
