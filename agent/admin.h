// The administrator commands (`admin join|leave|install`): run with
// administrator rights, they make sure the right service is installed, call
// its API with the administrator token and report one JSON outcome line as
// the last line of standard output, optionally also in a result file.
#pragma once

#include <string>
#include <vector>

#include "agent/install.h"
#include "common/error.h"

namespace tr::agent {

// Performs the command given the arguments after "admin"; gives the exit
// code: 0 success, 1 failure, 2 no sub-command or bad flags.
int adminCommand(const std::vector<std::string>& args, Installer& installer);

// Writes a new result file (mode 0644, refusing anything already there, a
// link included). Its name must be "tessaroute-result-*.json".
Error writeResultFile(const std::string& path, const std::string& bytes);

}  // namespace tr::agent
