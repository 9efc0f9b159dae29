// A repeating timer on the engine's clock, for the heartbeat. Ticks fall at
// fixed times from its start; a tick that falls due while the caller is busy
// is delivered as soon as it asks again, and further missed ticks are dropped.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/clock.h"
#include "common/context.h"

namespace tr::agent {

class ticker {
 public:
  ticker(Clock& clock, std::chrono::nanoseconds interval);
  // Waits for the next tick; false at once when ctx ends first.
  bool wait(const Context& ctx);

 private:
  Clock& clock_;
  int64_t interval_;  // nanoseconds
  int64_t next_;      // clock time of the next tick, in nanoseconds
};

}  // namespace tr::agent
