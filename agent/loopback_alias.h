// Extra loopback addresses for the branch forwards of memberships in slots
// above 0. On macOS only 127.0.0.1 answers until an alias is added to lo0;
// the platform file decides whether this is needed at all.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "common/process.h"

namespace tr::agent {

// Whether one of this machine's interfaces carries addr (IPv4, as text).
// An unreadable interface list counts as "not there".
bool interfaceHasAddress(const std::string& addr);

// Adds addr to lo0 with "/sbin/ifconfig lo0 alias <addr> up" unless it is
// 127.0.0.1 or `present` finds it already. Aliases are never removed.
Error addLoopbackAlias(CommandRunner& runner, const std::string& addr,
                       const std::function<bool(const std::string&)>& present = interfaceHasAddress);

}  // namespace tr::agent
