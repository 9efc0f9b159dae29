/*
 * The real clock passes through to Time::now and Context::sleep. FakeClock keeps an elapsed offset
 * from a start time under one mutex. Its sleepers wait on a condition variable until advance moves
 * the offset past their target, and their count and durations let tests wait for them.
 */
#include "common/clock.h"

namespace tr {
namespace {

class RealClock : public Clock {
 public:
  Time now() override { return Time::now(); }
  bool sleep(const Context& ctx, Duration d) override { return ctx.sleep(d); }
};

}  // namespace

Clock& realClock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(Time start) : start_(start) {}

Time FakeClock::now() {
  std::lock_guard<std::mutex> g(mu_);
  auto ns = start_.unixNanos() + elapsed_.count();
  return Time::fromUnix(ns / 1000000000, static_cast<int32_t>(ns % 1000000000));
}

bool FakeClock::sleep(const Context& ctx, Duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  history_.push_back(d);
  Duration until = elapsed_ + d;
  ++sleepers_;
  cv_.notify_all();
  // The target is fixed when the call is made, so any advances adding up to d wake it; a ctx that
  // ends first gives false.
  bool reached = ctx.waitCond(lk, cv_, [&] { return elapsed_ >= until; });
  --sleepers_;
  cv_.notify_all();
  return reached && !ctx.done();
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard<std::mutex> g(mu_);
    elapsed_ += d;
  }
  cv_.notify_all();
}

bool FakeClock::waitForSleepers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return sleepers_ >= n; });
}

size_t FakeClock::sleepers() {
  std::lock_guard<std::mutex> g(mu_);
  return sleepers_;
}

std::vector<Clock::Duration> FakeClock::history() {
  std::lock_guard<std::mutex> g(mu_);
  return history_;
}

}  // namespace tr
