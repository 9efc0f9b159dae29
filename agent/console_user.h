// Who is signed in at the screen: the owner of the console on macOS, the
// user of seat0's active session on Linux. Both ask a system command
// through a CommandRunner and look the name up in the user accounts.
#pragma once

#include <string>

#include "agent/platform.h"
#include "common/error.h"
#include "common/process.h"

namespace tr::agent {

// The account record of a user name.
Result<UserAccount> lookupAccount(const std::string& name);

// "stat -f%Su /dev/console"; root and loginwindow mean the login screen.
Result<UserAccount> consoleOwner(CommandRunner& runner);

// loginctl's active session of seat0; root and greeter sessions mean the login screen.
Result<UserAccount> activeSeatUser(CommandRunner& runner);

}  // namespace tr::agent
