/*
 * Supplies the macOS pair for the shared admin-prompt interface: osascript builds the command and
 * reads its outcome.
 */
#include "desktop/admin_prompt.h"

namespace tr::desktop {

std::vector<std::string> adminCommand(const std::string& prompt, const std::string& agent,
                                      const std::vector<std::string>& args) {
  return osascriptCommand(prompt, agent, args);
}

Result<std::string> adminOutcome(const CommandResult& res) { return osascriptOutcome(res); }

}  // namespace tr::desktop
