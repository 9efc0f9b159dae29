#include "common/strings.h"
#include "desktop/admin_prompt.h"
#include "desktop/result.h"

namespace tr::desktop {

std::vector<std::string> adminCommand(const std::string& prompt, const std::string& agent,
                                      const std::vector<std::string>& args) {
  // osascript hands everything after the script to it as argv.
  std::vector<std::string> argv = {"/usr/bin/osascript", "-e", kPromptScript, prompt, agent, "admin"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<std::string> adminOutcome(const CommandResult& res) {
  if (res.exitCode == 0) return parseResult(res.out);
  // -128 is AppleScript's "User canceled".
  if (res.err.find("-128") != std::string::npos || toLower(res.err).find("cancel") != std::string::npos)
    return Error(kPromptCancelled);
  return failedAdminOutput(res.err, res.exitCode);
}

}  // namespace tr::desktop
