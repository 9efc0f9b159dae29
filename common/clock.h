// An injectable clock for timers: the product uses the real one; tests use
// FakeClock, which advances only when told, so nothing waits real minutes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/context.h"
#include "common/time.h"

namespace tr {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  virtual Time now() = 0;
  // Waits for d; false at once when ctx ends first.
  virtual bool sleep(const Context& ctx, Duration d) = 0;
};

Clock& realClock();

class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::fromUnix(1767225600));  // 2026-01-01
  Time now() override;
  bool sleep(const Context& ctx, Duration d) override;

  // Moves time forward and wakes the sleepers whose time has come.
  void advance(Duration d);
  // Blocks until at least n sleeps are pending (for tests that must not race).
  bool waitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  size_t sleepers();
  // Every duration passed to sleep, in call order.
  std::vector<Duration> history();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Duration elapsed_{0};
  Time start_;
  size_t sleepers_ = 0;
  std::vector<Duration> history_;
};

}  // namespace tr
