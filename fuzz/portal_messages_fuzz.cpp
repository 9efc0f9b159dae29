// The portal protocol's JSON: the answers the agent reads (join, heartbeat,
// a refusal's "error" text) and the requests the test portal reads from
// agents. Readers refuse bad input with an error; accepted records survive
// being written and read again.
#include "agent/portal.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tr;
  using namespace tr::agent;
  auto v = json::parse(fuzz::asText(data, size));
  if (!v.ok()) return 0;

  joinResponse joined;
  if (!fromJSON(*v, joined)) fuzz::checkRoundTrip(joined, "join answer");
  heartbeatResponse beat;
  if (!fromJSON(*v, beat)) fuzz::checkRoundTrip(beat, "heartbeat answer");
  std::string refusal;
  (void)json::get(*v, "error", refusal);

  joinRequest join;
  if (!fromJSON(*v, join)) fuzz::checkRoundTrip(join, "join request");
  heartbeatRequest hb;
  if (!fromJSON(*v, hb)) fuzz::checkRoundTrip(hb, "heartbeat request");
  return 0;
}
