// Command-line flags of the testbed programs: "--name value" or
// "--name=value", each with a default and, for secrets, an environment
// variable to read instead (a command line is visible to every user).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tr::testbed {

class Flags {
 public:
  explicit Flags(std::string program) : program_(std::move(program)) {}
  // env: read when the flag is not given (empty: none).
  void add(const std::string& name, std::string* value, const std::string& help, const std::string& env = "");
  // An error for an unknown flag, a flag without its value or a stray
  // argument; "help" when --help or -h was asked for.
  Error parse(int argc, char** argv);
  std::string usage() const;

 private:
  struct Flag {
    std::string name, help, env;
    std::string* value;
  };
  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace tr::testbed
