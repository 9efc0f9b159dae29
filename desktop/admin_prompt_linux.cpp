#include "desktop/admin_prompt.h"
#include "desktop/result.h"

namespace tr::desktop {

// pkexec exits 126 when the authentication dialog is dismissed.
constexpr int kPkexecDismissed = 126;

std::vector<std::string> adminCommand(const std::string&, const std::string& agent,
                                      const std::vector<std::string>& args) {
  // polkit shows its own sentence for the action; pkexec takes no prompt text.
  std::vector<std::string> argv = {"pkexec", agent, "admin"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<std::string> adminOutcome(const CommandResult& res) {
  if (res.exitCode == 0) return parseResult(res.out);
  if (res.exitCode == kPkexecDismissed) return Error(kPromptCancelled);
  // pkexec passes the agent's standard output through, so a failed command's
  // outcome line is there rather than in the error output.
  if (res.out.find('{') != std::string::npos) return failedAdminOutput(res.out, res.exitCode);
  return failedAdminOutput(res.err, res.exitCode);
}

}  // namespace tr::desktop
