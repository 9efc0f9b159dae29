// The administrator commands' flag parser over any argument list (the input
// split at NUL bytes). Parsing stops or fails cleanly; what it keeps as the
// rest is a tail of the arguments, and each value it sets is one of them or
// the text after a flag's "=".
#include <cstdio>

#include "agent/flags.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tr;
  static FILE* sink = std::fopen("/dev/null", "w");
  std::vector<std::string> args;
  std::string_view text = fuzz::asText(data, size);
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }

  std::string business, code, portal, name, id, result;
  agent::FlagSet flags("admin join", sink);
  flags.addString("business", "Business ID", &business);
  flags.addString("code", "device code", &code);
  flags.addString("portal", "portal address", &portal);
  flags.addString("name", "device name shown in the portal", &name);
  flags.addString("id", "membership id (leave)", &id);
  flags.addString("result", "also write the outcome as JSON to this file", &result);
  if (!flags.parse(args)) return 0;

  const auto& rest = flags.rest();
  FUZZ_CHECK(rest.size() <= args.size(), "rest longer than the arguments");
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())),
             "rest is not a tail of the arguments");
  for (const std::string* v : {&business, &code, &portal, &name, &id, &result}) {
    if (v->empty()) continue;
    bool found = false;
    for (const std::string& a : args)
      if (a == *v || (a.size() > v->size() && a.compare(a.size() - v->size(), v->size(), *v) == 0 &&
                      a[a.size() - v->size() - 1] == '=')) found = true;
    FUZZ_CHECK(found, *v);
  }
  return 0;
}
