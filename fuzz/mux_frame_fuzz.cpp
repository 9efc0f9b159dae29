// Mux frames as they come out of a link's decrypted messages: any bytes.
// A frame either parses or is refused; a parsed one encodes back to exactly
// the bytes it came from, so two ends can never read one frame differently.
#include "fuzz/fuzz_check.h"
#include "privnet/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tr;
  using namespace tr::privnet;
  std::string_view msg = fuzz::asText(data, size);
  auto f = parseFrame(msg);
  if (!f.ok()) return 0;
  std::string again;
  encodeFrame(*f, again);
  FUZZ_CHECK(again == msg, frameTypeName(f->type));
  bool control = f->type == FrameType::kPing || f->type == FrameType::kPong;
  FUZZ_CHECK(control == (f->stream == 0), "stream 0 is for PING and PONG only");
  FUZZ_CHECK(f->type != FrameType::kData || !f->bytes.empty(), "empty DATA");
  FUZZ_CHECK(f->type != FrameType::kCredit || f->credit > 0, "CREDIT of zero");
  return 0;
}
