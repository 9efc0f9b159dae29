// The app's three background tasks, each on a thread of its own for the life
// of the app: refresh at once and again 2 seconds after each refresh ends;
// check for an update 20 seconds after start and 6 hours after each check
// ends; and the first-run step once, 3 seconds after start. The clock and
// the intervals are injectable so tests never wait real time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/context.h"

namespace tr::desktop {

struct TaskTimings {
  Clock::Duration refreshEvery = std::chrono::seconds(2);
  Clock::Duration updateFirst = std::chrono::seconds(20);
  Clock::Duration updateEvery = std::chrono::hours(6);
  Clock::Duration firstRunAfter = std::chrono::seconds(3);
};

class BackgroundTasks {
 public:
  struct Jobs {
    std::function<void()> refresh;
    std::function<void()> checkForUpdate;
    std::function<void()> firstRun;
  };

  BackgroundTasks(Jobs jobs, TaskTimings timings, Clock& clock = realClock())
      : jobs_(std::move(jobs)), timings_(timings), clock_(clock), ctx_(Context::withCancel(Context())) {}
  ~BackgroundTasks() { stop(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void start();
  // Ends every wait and joins the tasks; a job under way finishes first.
  void stop();

 private:
  void repeat(const std::function<void()>& job, Clock::Duration first, Clock::Duration every);

  Jobs jobs_;
  TaskTimings timings_;
  Clock& clock_;
  Context ctx_;
  std::vector<std::thread> threads_;
};

}  // namespace tr::desktop
