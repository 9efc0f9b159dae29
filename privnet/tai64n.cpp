#include "privnet/tai64n.h"

namespace tr::privnet {

Tai64n tai64n(const Time& t) {
  // The 10 s is TAI's offset at 1970; leap seconds since are left out, which
  // keeps the stamps monotonic with the system clock.
  uint64_t secs = 0x400000000000000aULL + static_cast<uint64_t>(t.unixSeconds());
  uint32_t nanos = static_cast<uint32_t>(t.nanoseconds());
  Tai64n out{};
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

Tai64n Tai64nStamper::next(const Time& now) {
  Tai64n ts = tai64n(now);
  std::lock_guard<std::mutex> lk(mu_);
  if (ts <= last_) {
    ts = last_;
    // Add one nanosecond-step to the last stamp (a carry may reach the seconds).
    for (int i = 11; i >= 0; i--)
      if (++ts[i] != 0) break;
  }
  last_ = ts;
  return ts;
}

bool ReplayGuard::accept(const Key& key, const Tai64n& ts) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = last_.find(key);
  if (it != last_.end() && !(it->second < ts)) return false;
  last_[key] = ts;
  return true;
}

}  // namespace tr::privnet
