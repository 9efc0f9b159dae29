// Facts about the running app and its device: where the agent program that
// ships with the app lies, and the device's name as the window offers it.
#pragma once

#include <string>

#include "common/error.h"

namespace tr::desktop {

// "tessaroute-agent" beside `executable`; a relative executable path is made
// absolute against `startDir`. Symbolic links are not resolved.
std::string agentPathFor(const std::string& executable, const std::string& startDir);

// The agent beside this process's executable, against the working directory
// the app started in.
Result<std::string> agentPath();

// The system's host name; empty when it cannot be read.
std::string hostName();

// The host name without one trailing ".local" (compared with case).
std::string deviceNameFrom(const std::string& host);

}  // namespace tr::desktop
