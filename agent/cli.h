// The command line of tessaroute-agent: one program that is both the
// service (`run`) and the tool that installs, removes, shows the status and
// runs the administrator commands. Only the first argument picks the
// command, compared exactly.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "agent/install.h"
#include "agent/program.h"
#include "common/error.h"

namespace tr::agent {

struct CommandLine {
  Installer* installer = nullptr;  // install, uninstall, admin
  EngineFactory newEngine;         // run
  FILE* out = stdout;
  FILE* err = stderr;
};

// Runs the command of args (without the program name); gives the exit code.
int runCommandLine(const std::vector<std::string>& args, CommandLine& cl);

// The common ending of install, uninstall and status: 0 without an error,
// else "Tessaroute: <message>" on the error stream and 1.
int must(const Error& err, FILE* errOut);

// The status command: asks the running service and prints its answer, as
// one line of JSON or as text.
Error printStatus(bool asJSON, FILE* out);

}  // namespace tr::agent
