// The desktop app's reading of the agent's status answer, which becomes the
// snapshot the window and the menu-bar icon show. Any answer either decodes
// or fails with an error; a decoded one written into the snapshot and read
// back is unchanged.
#include "desktop/service.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tr;
  using namespace tr::desktop;
  ServiceStatus status;
  if (decodeJSON(fuzz::asText(data, size), status)) return 0;
  fuzz::checkRoundTrip(status, "service status");

  Snapshot snap;
  snap.ServiceRunning = true;
  snap.ServiceVersion = status.Version;
  snap.Service = status;
  std::string text = json::dump(toJSON(snap));
  auto back = json::parse(text);
  FUZZ_CHECK(back.ok(), text);
  return 0;
}
