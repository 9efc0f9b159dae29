// The three background tasks and their timings, on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "desktop/shell_tasks.h"

namespace tr::desktop {
namespace {

using namespace std::chrono_literals;

// Polls a condition that another thread makes true; never a fixed wait.
template <class Pred>
bool eventually(Pred pred) {
  // Yields instead of sleeping, with a 10 s real-time deadline, so a broken task fails the test
  // instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Counts {
  std::atomic<int> refresh{0}, update{0}, firstRun{0};
  BackgroundTasks::Jobs jobs() {
    // The order is refresh, update, first run, matching the three jobs BackgroundTasks::Jobs
    // takes.
    return {[this] { refresh++; }, [this] { update++; }, [this] { firstRun++; }};
  }
};

TEST(BackgroundTasks, RunAtTheirTimes) {
  FakeClock clock;
  Counts n;
  BackgroundTasks tasks(n.jobs(), TaskTimings{}, clock);
  tasks.start();
  // Refresh at once; the other two wait.
  ASSERT_TRUE(eventually([&] { return n.refresh == 1 && clock.sleepers() == 3; }));
  EXPECT_EQ(n.update, 0);
  EXPECT_EQ(n.firstRun, 0);

  clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return n.refresh == 2 && clock.sleepers() == 3; }));
  EXPECT_EQ(n.firstRun, 0);

  clock.advance(1s);  // 3 s after start
  ASSERT_TRUE(eventually([&] { return n.firstRun == 1 && n.refresh == 2 && clock.sleepers() == 2; }));

  // A single 16 s jump wakes the refresh wait once, so refresh grows by one, not eight; the update
  // check, due at 20 s, still has not run.
  clock.advance(16s);  // 19 s: no update check yet
  ASSERT_TRUE(eventually([&] { return n.refresh == 3 && clock.sleepers() == 2; }));
  EXPECT_EQ(n.update, 0);
  clock.advance(1s);  // 20 s
  ASSERT_TRUE(eventually([&] { return n.update == 1 && clock.sleepers() == 2; }));

  // The next check comes 6 hours after the last one ended.
  clock.advance(6h - 1s);
  ASSERT_TRUE(eventually([&] { return n.refresh >= 4 && clock.sleepers() == 2; }));
  EXPECT_EQ(n.update, 1);
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return n.update == 2 && clock.sleepers() == 2; }));
  EXPECT_EQ(n.firstRun, 1);

  auto h = clock.history();
  // The clock's history holds the waits the tasks asked for: 3 s before the first run, 20 s before
  // the first update check, and 6 h between checks.
  EXPECT_NE(std::find(h.begin(), h.end(), Clock::Duration(20s)), h.end());
  EXPECT_NE(std::find(h.begin(), h.end(), Clock::Duration(3s)), h.end());
  EXPECT_NE(std::find(h.begin(), h.end(), Clock::Duration(6h)), h.end());
  tasks.stop();
}

TEST(BackgroundTasks, StopEndsTheWaitsAndLetsARunningJobFinish) {
  FakeClock clock;
  std::atomic<bool> inJob{false}, release{false}, finished{false};
  // Only refresh has a job, and it blocks until release is set; the empty update and first-run
  // jobs still leave two threads waiting on the clock.
  BackgroundTasks::Jobs jobs{[&] {
                               inJob = true;
                               while (!release) std::this_thread::yield();
                               finished = true;
                             },
                             {}, {}};
  BackgroundTasks tasks(jobs, TaskTimings{}, clock);
  tasks.start();
  ASSERT_TRUE(eventually([&] { return inJob && clock.sleepers() == 2; }));
  // stop runs on its own thread because it waits for the running job, which ends only after
  // release is set below.
  std::thread stopper([&] { tasks.stop(); });
  release = true;
  stopper.join();
  EXPECT_TRUE(finished);
  // After stop, no thread is left waiting on the clock.
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
}  // namespace tr::desktop
