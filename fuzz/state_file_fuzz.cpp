// The state file as the agent reads it at start: any bytes in state.json.
// Whatever loads must keep only complete memberships, save, and load again
// unchanged; nothing may crash the reader or the legacy conversion.
#include <unistd.h>

#include <cstdlib>

#include "agent/state.h"
#include "common/fs.h"
#include "fuzz/fuzz_check.h"

namespace {

// One directory for the whole run, removed at exit (the string is never
// destroyed, so the exit handler can still use it).
const std::string& agentDir() {
  static const std::string* dir = [] {
    auto root = tr::makeTempDir("fuzz-state");
    if (!root.ok()) std::abort();
    auto* d = new std::string(*root);
    std::atexit([] { (void)tr::removeAll(agentDir()); });
    return d;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tr;
  using namespace tr::agent;
  const std::string& dir = agentDir();
  std::string path = joinPath(dir, "state.json");
  if (Error err = writeFileAtomic(path, std::string(fuzz::asText(data, size)), 0600)) std::abort();

  stateStore store(dir);
  Result<State> first = store.Load();
  if (!first.ok()) return 0;
  for (const Membership& m : first->Memberships) FUZZ_CHECK(m.valid(), json::dump(toJSON(m)));

  State st = *first;
  Error err = store.Save(st);
  FUZZ_CHECK(!err, err.message());
  std::string saved = json::dump(toJSON(st));
  Result<State> second = store.Load();
  FUZZ_CHECK(second.ok(), second.error().message() + " after saving " + saved);
  FUZZ_CHECK(json::dump(toJSON(*second)) == saved, saved);
  return 0;
}
