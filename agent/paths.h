// Where the agent lives: its directory, the address of its local API and the
// places installation uses. The environment variables are read at each call,
// so every command sees the value of the moment.
#pragma once

#include <string>
#include <vector>

namespace tr::agent {

inline constexpr const char* kDefaultAgentDir = "/Library/Application Support/Tessaroute/agent";
inline constexpr const char* kDefaultAPIAddr = "127.0.0.1:47800";
inline constexpr const char* kInstalledPath = "/Library/Application Support/Tessaroute/bin/tessaroute-agent";

// TESSAROUTE_DIR when set and not empty, else the default.
std::string agentDir();
// TESSAROUTE_API when set and not empty, else "127.0.0.1:47800".
std::string apiAddr();
// The program's former place, cleaned up by every installation and removal.
std::vector<std::string> legacyPaths();

}  // namespace tr::agent
