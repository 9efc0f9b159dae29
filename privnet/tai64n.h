// TAI64N timestamps for the handshake's replay protection: the initiator
// sends one in its first message, and the responder accepts a key's
// handshake only when its stamp is newer than the last one it accepted.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/time.h"
#include "privnet/keys.h"

namespace tr::privnet {

using Tai64n = std::array<uint8_t, 12>;

// 8 bytes of 2^62 + 10 + seconds, 4 bytes of nanoseconds, both big-endian:
// byte order is time order.
Tai64n tai64n(const Time& t);

// Stamps that strictly increase even when the clock steps back or two
// handshakes start within one clock tick.
class Tai64nStamper {
 public:
  Tai64n next(const Time& now);

 private:
  std::mutex mu_;
  Tai64n last_{};
};

// The newest stamp accepted from each key, in memory only.
class ReplayGuard {
 public:
  // True (and remembered) when ts is newer than the last one from key.
  bool accept(const Key& key, const Tai64n& ts);

 private:
  std::mutex mu_;
  std::map<Key, Tai64n> last_;
};

}  // namespace tr::privnet
