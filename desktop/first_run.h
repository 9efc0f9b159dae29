// The first-run marker: "first-run-done" in the app's folder, holding the
// version that wrote it. The app turns launch at sign-in on once, when the
// marker is missing, so a user who turns it off later keeps it off.
#pragma once

#include <string>

#include "desktop/app_paths.h"

namespace tr::desktop {

// True when the marker was missing; writes it (failures ignored: the next
// start then counts as a first run again).
bool firstRun(const AppPaths& paths, const std::string& version);

}  // namespace tr::desktop
