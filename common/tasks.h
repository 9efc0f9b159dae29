// Short-lived background tasks with one owner that joins them: setup runs
// and leaves started by runners must not outlive the engine that started them.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tr {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own; finished threads are reaped as new ones start.
  void go(std::function<void()> fn);
  // Joins every task started so far (and any they start meanwhile).
  void wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> finished;
  };
  void reapLocked();
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace tr
