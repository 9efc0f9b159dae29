// The local API's JSON in both directions: request bodies as the handlers
// read them (join, leave, pause, setup), and the answers that the agent's own
// command line and administrator command read back (the status record and a
// joined membership). Readers must refuse bad input with an error, never
// crash, and what they accept must survive being written and read again.
#include "agent/engine/status.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace tr;
using namespace tr::agent;

// The members each request handler reads, with the type it expects.
void readRequests(const json::Value& v) {
  if (json::expectObject(v, "request")) return;
  std::string text;
  bool flag = false;
  for (const char* key : {"portal", "businessId", "code", "deviceName", "id"}) {
    Error err = json::get(v, key, text);
    const json::Value* m = json::member(v, key);
    FUZZ_CHECK(err.ok() == (m == nullptr || m->is_string()), key);
  }
  Error err = json::get(v, "paused", flag);
  const json::Value* m = json::member(v, "paused");
  FUZZ_CHECK(err.ok() == (m == nullptr || m->is_boolean()), "paused");
}

void readAnswers(const json::Value& v) {
  statusResponse status;
  if (!fromJSON(v, status)) fuzz::checkRoundTrip(status, "status answer");
  MemberView joined;
  Error err = json::getRecord(v, "membership", joined,
                              [](const json::Value& r, MemberView& out) { return fromJSON(r, out); });
  if (!err) fuzz::checkRoundTrip(joined, "join answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = tr::json::parse(tr::fuzz::asText(data, size));
  if (!v.ok()) return 0;
  readRequests(*v);
  readAnswers(*v);
  return 0;
}
