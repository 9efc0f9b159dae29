/*
 * Checks the cancellation contexts and the fake clock: cancel spreads from parent to child but
 * never back, a child's deadline is the earlier of its own and its parent's, done callbacks run
 * once and can be withdrawn, and sleeps end on advance or cancel. The two lock tests keep a fixed
 * order: take the mutex, start cancel on another thread, spin until the blocking callback is
 * entered, withdraw, then release. If withdrawing waited for every callback, these tests would
 * hang instead of failing.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "common/clock.h"

namespace tr {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context parent = Context::withCancel(Context::background());
  Context child = Context::withCancel(parent);
  Context grandchild = Context::withTimeout(child, 1h);
  child.cancel();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err().is(kCanceled));
  EXPECT_EQ(grandchild.err().message(), "context canceled");
  // A child made from an already-canceled parent is done from the start.
  Context late = Context::withCancel(child);
  EXPECT_TRUE(late.done());
}

TEST(Context, DeadlineEndsWaitsAndTakesTheEarlier) {
  auto start = std::chrono::steady_clock::now();
  Context outer = Context::withTimeout(Context::background(), 50ms);
  Context inner = Context::withTimeout(outer, 1h);
  // inner asked for an hour but is capped by outer's 50ms, so its deadline is never later than
  // outer's.
  EXPECT_LE(*inner.deadline(), *outer.deadline());
  // sleep gives false when the context ends before the asked duration, here after about 50ms.
  EXPECT_FALSE(inner.sleep(1h));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(inner.err().message(), "context deadline exceeded");
  EXPECT_TRUE(inner.err().is(kDeadline));
}

TEST(Context, CallbacksRunOnceAndCanBeWithdrawn) {
  Context ctx = Context::withCancel(Context::background());
  std::atomic<int> ran{0}, withdrawn{0};
  ContextCallback a = ctx.onDone([&] { ++ran; });
  {
    // b is destroyed at the end of this block, which withdraws it before any cancel, so withdrawn
    // stays 0.
    ContextCallback b = ctx.onDone([&] { ++withdrawn; });
  }
  std::thread t([&] { ctx.cancel(); });
  t.join();
  // A second cancel does nothing more: ran is still 1 afterwards.
  ctx.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(withdrawn, 0);
  ContextCallback c = ctx.onDone([&] { ++ran; });  // already done: runs now
  EXPECT_EQ(ran, 2);
}

// Withdrawing a callback that already ran must not wait for the others, which
// may need a lock the withdrawing thread holds.
TEST(Context, WithdrawingWaitsOnlyForItsOwnCallback) {
  std::mutex m;
  std::atomic<bool> second{false};
  Context parent = Context::withCancel(Context::background());
  ContextCallback first = parent.onDone([] {});
  ContextCallback needsLock = parent.onDone([&] {
    second = true;
    std::lock_guard<std::mutex> g(m);
  });
  std::unique_lock<std::mutex> lk(m);
  std::thread t([&] { parent.cancel(); });
  while (!second) std::this_thread::yield();
  // first already ran. Resetting it here, while this thread holds m and needsLock is blocked on m,
  // would deadlock if withdrawal waited for the other callbacks too.
  first.reset();
  lk.unlock();
  t.join();
}

// A child let go of while its parent's cancel is still running callbacks
// that need a lock the caller holds: the child's link to the parent is
// withdrawn without waiting for them.
TEST(Context, AChildEndsWhileItsParentsCancelWaitsForALock) {
  std::mutex m;
  std::atomic<bool> inside{false};
  Context parent = Context::withCancel(Context::background());
  ContextCallback needsLock = parent.onDone([&] {
    inside = true;
    std::lock_guard<std::mutex> g(m);
  });
  auto child = std::make_unique<Context>(Context::withTimeout(parent, 1h));
  std::unique_lock<std::mutex> lk(m);
  std::thread t([&] { parent.cancel(); });
  while (!inside) std::this_thread::yield();
  child.reset();  // its link's turn has not come yet
  // Made while the parent's callbacks are still blocked, late is already done.
  Context late = Context::withCancel(parent);
  EXPECT_TRUE(late.done());
  lk.unlock();
  t.join();
}

TEST(Context, WaitCondWakesOnCancel) {
  std::mutex mu;
  std::condition_variable cv;
  Context ctx = Context::withCancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  std::unique_lock<std::mutex> lk(mu);
  // The predicate never holds, so only the cancel from the other thread ends the wait, and it
  // returns false.
  EXPECT_FALSE(ctx.waitCond(lk, cv, [] { return false; }));
  lk.unlock();
  t.join();
}

TEST(FakeClock, SleepsEndOnAdvanceOrCancel) {
  FakeClock clock;
  Context ctx = Context::withCancel(Context::background());
  std::atomic<int> woke{0};
  std::thread t([&] {
    if (clock.sleep(ctx, 5s)) ++woke;
    if (!clock.sleep(ctx, 10s)) woke += 10;
  });
  // Waits until the thread is parked in its first sleep, so the advance reaches it.
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(5s);
  while (clock.history().size() < 2) std::this_thread::yield();
  // History holds two entries once the second sleep has begun. Cancel then wakes it with false,
  // which adds 10.
  ASSERT_TRUE(clock.waitForSleepers(1));
  ctx.cancel();
  t.join();
  // The 1 comes from the advanced sleep and the 10 from the canceled one.
  EXPECT_EQ(woke, 11);
  EXPECT_EQ(clock.history(), (std::vector<Clock::Duration>{5s, 10s}));
}

}  // namespace
}  // namespace tr
