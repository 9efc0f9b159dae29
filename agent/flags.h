// A small command-line flag parser for the administrator commands: text
// flags written with one or two dashes, their value after "=" or as the next
// argument; parsing stops at the first argument that is not a flag.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace tr::agent {

class FlagSet {
 public:
  FlagSet(std::string name, FILE* err) : name_(std::move(name)), err_(err) {}
  void addString(const std::string& name, const std::string& help, std::string* value);
  // False when the arguments cannot be parsed (an unknown flag, a flag
  // without its value, a request for help); the reason and the listing of
  // the flags have then been written to the error stream.
  bool parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  void printUsage() const;

 private:
  struct flag {
    std::string name;
    std::string help;
    std::string* value;
  };
  const flag* find(const std::string& name) const;
  bool fail(const std::string& message) const;

  std::string name_;
  FILE* err_;
  std::vector<flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tr::agent
