/*
 * Runs each function on its own thread, kept in a mutex-guarded list; a shared flag set after the
 * function returns lets go() join finished threads, and wait() joins in rounds until the list
 * stays empty.
 */
#include "common/tasks.h"

#include <atomic>

namespace tr {

void TaskGroup::go(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  reapLocked();
  auto finished = std::make_shared<bool>(false);
  Task t;
  t.finished = finished;
  t.thread = std::thread([fn = std::move(fn), finished] {
    fn();
    std::atomic_ref<bool>(*finished).store(true);
  });
  tasks_.push_back(std::move(t));
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (std::atomic_ref<bool>(*it->finished).load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::wait() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (tasks_.empty()) return;
      // Joining outside the lock lets running tasks call go() meanwhile; their new threads are
      // caught by the next round.
      batch.swap(tasks_);
    }
    for (auto& t : batch)
      if (t.thread.get_id() != std::this_thread::get_id()) t.thread.join();
      else t.thread.detach();  // a task waiting for its own group cannot join itself
  }
}

}  // namespace tr
