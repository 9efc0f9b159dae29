/*
 * Keeps text flags as pointers to caller-owned strings and fills those strings while walking the
 * arguments. parse stops at the first non-flag argument or just after "--", keeps everything after
 * that as rest, and reports each error through fail, which prints the reason and then the sorted
 * listing of flags.
 */
#include "agent/flags.h"

#include <algorithm>

namespace tr::agent {

void FlagSet::addString(const std::string& name, const std::string& help, std::string* value) {
  flags_.push_back({name, help, value});
}

const FlagSet::flag* FlagSet::find(const std::string& name) const {
  for (const flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

void FlagSet::printUsage() const {
  std::vector<flag> sorted = flags_;
  // A sorted copy is printed, so flags_ keeps the order in which flags were added.
  std::sort(sorted.begin(), sorted.end(), [](const flag& a, const flag& b) { return a.name < b.name; });
  std::fprintf(err_, "Usage of %s:\n", name_.c_str());
  for (const flag& f : sorted) std::fprintf(err_, "  -%s string\n    \t%s\n", f.name.c_str(), f.help.c_str());
}

bool FlagSet::fail(const std::string& message) const {
  if (!message.empty()) std::fprintf(err_, "%s\n", message.c_str());
  printUsage();
  return false;
}

bool FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "" and "-" are not flags
    if (arg == "--") {
      ++i;
      break;
    }
    std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    // A third dash or a leading "=" is refused; for example "---x" leaves body "-x".
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const flag* f = find(name);
    if (f == nullptr) {
      // help and h are special only when not defined; an empty message makes fail print just the
      // listing.
      if (name == "help" || name == "h") return fail("");
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken as the value even when it starts with a dash: "-name -x" sets
      // name to "-x".
      value = args[++i];
    }
    *f->value = value;
  }
  // i points past the last flag, or past "--", so rest holds the remaining arguments unparsed.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return true;
}

}  // namespace tr::agent
