/*
 * Parses "--name value" and "--name=value" straight into caller-owned strings. add() records each
 * flag with its target pointer. parse() writes values in argument order, so a repeated flag keeps
 * its last value. It then fills any flag that was not given from its environment variable. usage()
 * prints the current target values as defaults, so it shows whatever parse() has stored so far.
 */
#include "testbed/flags.h"

#include <cstdlib>

#include "common/strings.h"

namespace tr::testbed {

void Flags::add(const std::string& name, std::string* value, const std::string& help, const std::string& env) {
  flags_.push_back(Flag{name, help, env, value});
}

Error Flags::parse(int argc, char** argv) {
  std::vector<bool> given(flags_.size(), false);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Returns at once, even when other flags came before it.
    if (arg == "--help" || arg == "-h") return Error("help");
    if (!startsWith(arg, "--")) return Error("unexpected argument " + quote(arg));
    std::string name = arg.substr(2), value;
    bool inline_ = false;
    // Split at the first '=', so the value may contain '=' and "--name=" sets an empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_ = true;
    }
    size_t k = 0;
    while (k < flags_.size() && flags_[k].name != name) ++k;
    if (k == flags_.size()) return Error("unknown flag --" + name);
    if (!inline_) {
      if (i + 1 >= argc) return Error("flag --" + name + " needs a value");
      // The next argument is taken as the value even when it starts with "--".
      value = argv[++i];
    }
    *flags_[k].value = value;
    given[k] = true;
  }
  for (size_t k = 0; k < flags_.size(); ++k) {
    // The command line wins over the environment, and an empty variable is ignored.
    if (given[k] || flags_[k].env.empty()) continue;
    if (const char* v = std::getenv(flags_[k].env.c_str()); v != nullptr && *v != '\0') *flags_[k].value = v;
  }
  return Error();
}

std::string Flags::usage() const {
  std::string out = "usage: " + program_ + " [flags]\n";
  for (const Flag& f : flags_) {
    out += "  --" + f.name + "\n      " + f.help;
    if (!f.env.empty()) out += " (or the environment variable " + f.env + ")";
    // Flags with an environment variable never show their value, so a secret is not printed with
    // the usage.
    if (!f.value->empty() && f.env.empty()) out += " (default " + *f.value + ")";
    out += "\n";
  }
  return out;
}

}  // namespace tr::testbed
