// Remote Desktop shortcuts of branch memberships on the Desktop of the user
// at the screen, and the agent's file-name cleaner used to name them. The
// agent only ever removes such a shortcut (on leave); the app writes them.
#pragma once

#include <string>

#include "agent/platform.h"
#include "agent/state.h"
#include "common/error.h"

namespace tr::agent {

// A display name made usable as one component of a file name: "/", ":" and
// control characters become spaces, white space runs collapse to one space,
// and an empty result becomes "Tessaroute".
std::string safeName(const std::string& name);

// "<server name> - <business name>.rdp" on the Desktop of the user at the screen.
Result<std::string> branchShortcutPath(Platform& platform, const Membership& m);

// Removes that shortcut if there is one; every failure is ignored.
void removeBranchShortcuts(Platform& platform, const Membership& m);

}  // namespace tr::agent
