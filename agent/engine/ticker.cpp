#include "agent/engine/ticker.h"

#include <algorithm>

namespace tr::agent {

ticker::ticker(Clock& clock, std::chrono::nanoseconds interval)
    : clock_(clock), interval_(std::max<int64_t>(interval.count(), 1)), next_(clock.now().unixNanos() + interval_) {}

bool ticker::wait(const Context& ctx) {
  for (;;) {
    if (ctx.done()) return false;
    int64_t now = clock_.now().unixNanos();
    if (now >= next_) {
      // Deliver one tick; the ones that also fell due meanwhile are dropped.
      next_ += ((now - next_) / interval_ + 1) * interval_;
      return true;
    }
    // The wall clock went back: start counting from now rather than stall.
    if (next_ - now > interval_) next_ = now + interval_;
    if (!clock_.sleep(ctx, std::chrono::nanoseconds(next_ - now))) return false;
  }
}

}  // namespace tr::agent
