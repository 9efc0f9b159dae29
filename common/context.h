// Context: the stop signal of a task. Cancellable, with an optional deadline,
// derived from a parent (a child ends when its parent ends). Every blocking
// wait takes one and returns at once when it ends; blocking I/O registers an
// onDone callback that interrupts it (shutting a socket down, waking a poll).
//
// Never cancel a context while holding a mutex that a waitCond() on that
// context uses: the wake-up callback takes that mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace tr {

namespace detail {
struct ContextState;
}

class Context;

// Keeps an onDone callback registered; the destructor unregisters it and,
// when the callback is running on another thread, waits until it returned.
class ContextCallback {
 public:
  ContextCallback() = default;
  ContextCallback(ContextCallback&& o) noexcept;
  ContextCallback& operator=(ContextCallback&& o) noexcept;
  ContextCallback(const ContextCallback&) = delete;
  ContextCallback& operator=(const ContextCallback&) = delete;
  ~ContextCallback() { reset(); }
  void reset();
  // Unregisters without waiting for a run in progress on another thread:
  // only for callbacks that hold nothing the caller is about to free.
  void release();

 private:
  friend class Context;
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The background context: never ends.
  Context();
  static Context background() { return Context(); }

  // A child that ends when cancel() is called on it or when its parent ends.
  static Context withCancel(const Context& parent);
  // A child that also ends at the deadline (the earlier of its own and the parent's).
  static Context withDeadline(const Context& parent, SteadyTime deadline);
  static Context withTimeout(const Context& parent, std::chrono::steady_clock::duration d);

  // Ends this context and its children with "context canceled".
  // Does nothing on the background context or on one that already ended.
  void cancel() const;

  bool done() const;
  // Empty while running; "context canceled" (kCanceled) or
  // "context deadline exceeded" (kDeadline) once ended.
  Error err() const;
  std::optional<SteadyTime> deadline() const;
  // Time left until the deadline, or `fallback` when there is none.
  std::chrono::steady_clock::duration remaining(std::chrono::steady_clock::duration fallback) const;

  // Sleeps for d; returns false at once when the context ends first.
  bool sleep(std::chrono::steady_clock::duration d) const;
  // Blocks until the context ends.
  void wait() const;

  // Runs fn once when the context ends (on the cancelling thread). If it has
  // already ended, fn runs now on this thread, unless runIfDone is false.
  [[nodiscard]] ContextCallback onDone(std::function<void()> fn, bool runIfDone = true) const;

  // Waits on cv (lk held on entry and exit) until pred() holds or the context
  // ends; gives pred().
  template <class Pred>
  bool waitCond(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const {
    std::mutex* m = lk.mutex();
    ContextCallback wake = onDone(
        [m, &cv] {
          { std::lock_guard<std::mutex> g(*m); }
          cv.notify_all();
        },
        false);
    while (!pred() && !done()) cv.wait(lk);
    lk.unlock();
    wake.reset();
    lk.lock();
    return pred();
  }

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;  // null for background
};

}  // namespace tr
