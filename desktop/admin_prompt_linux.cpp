/*
 * Supplies the Linux pair: pkexec builds the command, and the prompt is ignored because polkit
 * shows its own sentence.
 */
#include "desktop/admin_prompt.h"

namespace tr::desktop {

std::vector<std::string> adminCommand(const std::string&, const std::string& agent,
                                      const std::vector<std::string>& args) {
  return pkexecCommand(agent, args);
}

Result<std::string> adminOutcome(const CommandResult& res) { return pkexecOutcome(res); }

}  // namespace tr::desktop
