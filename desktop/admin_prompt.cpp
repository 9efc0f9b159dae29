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

std::vector<std::string> osascriptCommand(const std::string& prompt, const std::string& agent,
                                          const std::vector<std::string>& args) {
  // osascript hands everything after the script to it as argv.
  std::vector<std::string> argv = {"/usr/bin/osascript", "-e", kPromptScript, prompt, agent, "admin"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<std::string> osascriptOutcome(const CommandResult& res) {
  if (res.exitCode == 0) return parseResult(res.out);
  // -128 is AppleScript's "User canceled".
  if (res.err.find("-128") != std::string::npos || toLower(res.err).find("cancel") != std::string::npos)
    return Error(kPromptCancelled);
  return failedAdminOutput(res.err, res.exitCode);
}

// pkexec exits 126 when the authentication dialog is dismissed.
constexpr int kPkexecDismissed = 126;

std::vector<std::string> pkexecCommand(const std::string& agent, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pkexec", agent, "admin"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<std::string> pkexecOutcome(const CommandResult& res) {
  if (res.exitCode == 0) return parseResult(res.out);
  if (res.exitCode == kPkexecDismissed) return Error(kPromptCancelled);
  // pkexec passes the agent's standard output through, so a failed command's
  // outcome line is there rather than in the error output.
  if (res.out.find('{') != std::string::npos) return failedAdminOutput(res.out, res.exitCode);
  return failedAdminOutput(res.err, res.exitCode);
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
