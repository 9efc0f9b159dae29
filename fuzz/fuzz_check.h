// Shared by the fuzz targets: an invariant check that stops the run with a
// message (libFuzzer then saves the input that broke it), and the JSON
// round trip that every reader of records must survive.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"

#define FUZZ_CHECK(cond, what)                                                   \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "fuzz check failed: %s (%s)\n", #cond, std::string(what).c_str()); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

namespace tr::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A record read from outside, written again and read back, must come out as
// the same text: what the reader accepts, the writer can express.
template <class T>
void checkRoundTrip(const T& first, const char* what) {
  std::string once = json::dump(toJSON(first));
  auto again = json::parse(once);
  FUZZ_CHECK(again.ok(), std::string(what) + ": " + once);
  T second{};
  Error err = fromJSON(*again, second);
  FUZZ_CHECK(!err, std::string(what) + ": " + err.message() + " in " + once);
  FUZZ_CHECK(json::dump(toJSON(second)) == once, std::string(what) + ": " + once);
}

}  // namespace tr::fuzz
