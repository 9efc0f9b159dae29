/*
 * Resolves the agent directory and local API address from the environment on every call, falling
 * back to built-in defaults, and lists the program's former install paths.
 */
#include "agent/paths.h"

#include <cstdlib>

namespace tr::agent {

static std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

std::string agentDir() { return envOr("TESSAROUTE_DIR", kDefaultAgentDir); }

std::string apiAddr() { return envOr("TESSAROUTE_API", kDefaultAPIAddr); }

std::vector<std::string> legacyPaths() {
  return {"/usr/local/bin/tessaroute-agent", "/usr/local/bin/tessaroute-agent.old"};
}

}  // namespace tr::agent
