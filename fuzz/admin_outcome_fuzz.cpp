// The administrator step's output as the desktop app reads it: any text.
// Success must mean the last line is a JSON object whose "ok" is true.
#include "desktop/result.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tr;
  auto r = desktop::parseResult(fuzz::asText(data, size));
  if (!r.ok()) {
    FUZZ_CHECK(!r.error().message().empty(), "an error without words");
    return 0;
  }
  auto v = json::parse(*r);
  FUZZ_CHECK(v.ok() && v->is_object(), *r);
  bool ok = false;
  FUZZ_CHECK(!json::get(*v, "ok", ok) && ok, *r);
  FUZZ_CHECK(r->find_first_of("\r\n") == std::string::npos, *r);
  return 0;
}
