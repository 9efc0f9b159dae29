#include "desktop/shell_tasks.h"

namespace tr::desktop {

void BackgroundTasks::start() {
  if (!threads_.empty()) return;
  threads_.emplace_back([this] { repeat(jobs_.refresh, Clock::Duration::zero(), timings_.refreshEvery); });
  threads_.emplace_back([this] { repeat(jobs_.checkForUpdate, timings_.updateFirst, timings_.updateEvery); });
  threads_.emplace_back([this] {
    if (clock_.sleep(ctx_, timings_.firstRunAfter) && jobs_.firstRun) jobs_.firstRun();
  });
}

void BackgroundTasks::stop() {
  ctx_.cancel();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

// The pause counts from the end of each run, so a slow run never piles up.
void BackgroundTasks::repeat(const std::function<void()>& job, Clock::Duration first, Clock::Duration every) {
  if (first > Clock::Duration::zero() && !clock_.sleep(ctx_, first)) return;
  while (!ctx_.done()) {
    if (job) job();
    if (!clock_.sleep(ctx_, every)) return;
  }
}

}  // namespace tr::desktop
