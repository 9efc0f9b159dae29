#include "desktop/admin_prompt.h"

#include <sys/stat.h>

#include "common/strings.h"
#include "desktop/result.h"

namespace tr::desktop {

Result<std::string> failedAdminOutput(const std::string& errText, int exitCode) {
  // The agent's outcome line ends up inside the failure text when its
  // command exits non-zero.
  auto open = errText.find('{');
  auto close = errText.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open)
    return parseResult(errText.substr(open, close - open + 1));
  std::string text = trimSpace(errText);
  // An error without words would leave the window with an empty message.
  if (text.empty()) text = strprintf("the administrator step failed (exit status %d)", exitCode);
  return Error(text);
}

Result<std::string> runAdmin(CommandRunner& runner, const std::string& agent, const std::string& prompt,
                             const std::vector<std::string>& args) {
  struct stat st;
  if (agent.empty() || ::stat(agent.c_str(), &st) != 0) return Error(kAgentMissing);
  auto res = runner.run(Context::background(), adminCommand(prompt, agent, args));
  if (!res.ok()) return res.error();
  return adminOutcome(*res);
}

}  // namespace tr::desktop
