// Running an external program from an argument vector, never through a
// shell, so no argument can change what runs. Facilities reach commands
// through CommandRunner, which tests replace with a recording fake.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace tr {

struct CommandResult {
  int exitCode = 0;     // -1 when ended by a signal
  std::string out;      // standard output
  std::string err;      // standard error
};

struct CommandOptions {
  std::string input;                        // written to standard input
  std::map<std::string, std::string> env;   // added to (or replacing in) the environment
  bool inheritOutput = false;               // pass stdout/stderr through instead of capturing
};

// Runs argv[0] (a path, or a name looked up in PATH) and waits. A program
// that could not be started is an error; a non-zero exit is not. When ctx
// ends, the program is killed.
Result<CommandResult> runCommand(const Context& ctx, const std::vector<std::string>& argv,
                                 const CommandOptions& opts = {});

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<CommandResult> run(const Context& ctx, const std::vector<std::string>& argv,
                                    const CommandOptions& opts = {}) = 0;
};

// The real runner.
CommandRunner& systemRunner();

// A fake that records every call and answers from a table keyed by argv[0]
// (or the whole command line joined with spaces, which wins).
class RecordingRunner : public CommandRunner {
 public:
  Result<CommandResult> run(const Context& ctx, const std::vector<std::string>& argv,
                            const CommandOptions& opts = {}) override;
  void answer(const std::string& key, CommandResult result);
  void fail(const std::string& key, Error err);
  std::vector<std::vector<std::string>> calls();
  std::vector<std::string> callLines();  // each call joined with spaces

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::map<std::string, Result<CommandResult>> answers_;
};

// Absolute path of the running program.
Result<std::string> executablePath();

}  // namespace tr
