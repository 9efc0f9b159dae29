// Running the agent's admin command as the administrator behind the system's
// authentication dialog (osascript on macOS, pkexec on Linux) and reading
// what came back. The reading rules are shared; the platform file only builds
// the command line and says what a cancelled dialog looks like.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/process.h"

namespace tr::desktop {

inline constexpr const char* kPromptCancelled = "Nothing changed: the administrator prompt was cancelled.";
inline constexpr const char* kAgentMissing =
    "Tessaroute's background service is missing from the app; download Tessaroute again";

// The AppleScript that runs argv[2…] (each shell-quoted) with administrator
// privileges, showing argv[1] as the dialog's sentence. 255 bytes.
inline constexpr const char* kPromptScript =
    "on run argv\n"
    "\tset thePrompt to item 1 of argv\n"
    "\tset cmd to \"\"\n"
    "\trepeat with i from 2 to count of argv\n"
    "\t\tset cmd to cmd & quoted form of (item i of argv) & \" \"\n"
    "\tend repeat\n"
    "\treturn do shell script cmd with prompt thePrompt with administrator privileges\n"
    "end run";

// The command line that runs `agent admin args…` as the administrator, and
// what the finished command means (the outcome line, or the error): the
// platform's pair of the two below.
std::vector<std::string> adminCommand(const std::string& prompt, const std::string& agent,
                                      const std::vector<std::string>& args);
Result<std::string> adminOutcome(const CommandResult& res);

// macOS: "/usr/bin/osascript" with the script; a cancelled dialog is error
// -128 in its error output.
std::vector<std::string> osascriptCommand(const std::string& prompt, const std::string& agent,
                                          const std::vector<std::string>& args);
Result<std::string> osascriptOutcome(const CommandResult& res);

// Linux: pkexec, which shows polkit's own sentence; a dismissed dialog is exit 126.
std::vector<std::string> pkexecCommand(const std::string& agent, const std::vector<std::string>& args);
Result<std::string> pkexecOutcome(const CommandResult& res);

// Runs the agent's admin command as the administrator and waits, however long
// the user takes. Gives the agent's outcome line when it says "ok".
Result<std::string> runAdmin(CommandRunner& runner, const std::string& agent, const std::string& prompt,
                             const std::vector<std::string>& args);

// Shared reading of a failed prompt command's error output: a cancelled
// dialog, the agent's JSON outcome, or the text itself.
Result<std::string> failedAdminOutput(const std::string& errText, int exitCode);

}  // namespace tr::desktop
