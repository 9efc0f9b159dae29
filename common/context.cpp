/*
 * Cancellation contexts. Each non-background Context shares a ContextState holding a done flag,
 * its reason, an optional deadline and callbacks keyed by increasing id. cancel marks the state
 * done once, wakes waiters, then runs the callbacks in id order outside the lock, recording
 * progress so ContextCallback::reset can wait for just its own callback. A child registers a
 * callback on its parent that cancels it with the parent's reason. Deadlines go to one
 * process-wide timer thread that holds only weak pointers. A Context without state is the
 * background context: never done, no deadline.
 */
#include "common/context.h"

#include <map>
#include <thread>
#include <vector>

namespace tr {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int kind = kNoKind;
  std::optional<Context::SteadyTime> deadline;
  // Ids start at 1 because a ContextCallback with id 0 holds no registration.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Lets reset tell whether cancel is still running callbacks, and whether it is being called from
  // inside one, where waiting would never end.
  bool firing = false;
  std::thread::id firingThread;
  uint64_t finishedUpTo = 0;  // cancel() runs callbacks in id order; those up to this id are done
  // Our registration on the parent. Its callback holds only weak pointers,
  // so it is withdrawn without waiting: a child made or ended while the
  // parent's cancel is in progress must not wait for callbacks that may need
  // locks its caller holds.
  ContextCallback parentLink;

  ~ContextState() { parentLink.release(); }

  // Only the first call acts, so the first reason is the one kept.
  void cancel(int why) {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> g(mu);
      if (done) return;
      done = true;
      kind = why;
      // Taking the whole map out lets the callbacks run without the lock, and a later onDone sees
      // done and registers nothing.
      fns.swap(callbacks);
      firing = true;
      firingThread = std::this_thread::get_id();
    }
    cv.notify_all();
    // E.g. callbacks 1, 3 and 7: once 3 has run, finishedUpTo is 3, so a reset for 3 returns while
    // one for 7 still waits.
    for (auto& [id, fn] : fns) {
      fn();
      {
        std::lock_guard<std::mutex> g(mu);
        finishedUpTo = id;
      }
      cv.notify_all();
    }
    {
      std::lock_guard<std::mutex> g(mu);
      firing = false;
    }
    cv.notify_all();
    // Unhook from the parent so a long-lived parent does not collect dead children.
    ContextCallback link;
    {
      std::lock_guard<std::mutex> g(mu);
      link = std::move(parentLink);
    }
    link.release();
  }
};

// One thread fires every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  void add(Context::SteadyTime when, std::weak_ptr<ContextState> s) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.emplace(when, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  // The multimap keeps the earliest deadline first; a new entry's notify ends the timed wait, so
  // an earlier deadline is picked up.
  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      if (std::chrono::steady_clock::now() < first->first) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      auto weak = first->second;
      queue_.erase(first);
      // Unlocked while cancelling so that callbacks queuing new deadlines through add, which takes
      // this mutex, do not block on it; a context already gone is simply dropped.
      lk.unlock();
      if (auto s = weak.lock()) s->cancel(kDeadline);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::SteadyTime, std::weak_ptr<ContextState>> queue_;
  bool started_ = false;
};

}  // namespace detail

using detail::ContextState;

ContextCallback::ContextCallback(ContextCallback&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

ContextCallback& ContextCallback::operator=(ContextCallback&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

// If the erase succeeds, the callback will never run; otherwise cancel already holds it.
void ContextCallback::reset() {
  if (!state_) return;
  auto s = std::move(state_);
  std::unique_lock<std::mutex> lk(s->mu);
  if (s->callbacks.erase(id_) == 0) {
    // Already taken by cancel: wait until this one callback has run (not the
    // others, which may need locks our caller holds), unless we are inside it.
    const uint64_t id = id_;
    if (s->firingThread != std::this_thread::get_id())
      s->cv.wait(lk, [&] { return !s->firing || s->finishedUpTo >= id; });
  }
  id_ = 0;
}

// Only withdraws and never waits: a callback that cancel already took may still be running.
void ContextCallback::release() {
  if (!state_) return;
  auto s = std::move(state_);
  std::lock_guard<std::mutex> lk(s->mu);
  s->callbacks.erase(id_);
  id_ = 0;
}

Context::Context() = default;

Context Context::withCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  if (parent.state_) {
    std::lock_guard<std::mutex> g(parent.state_->mu);
    s->deadline = parent.state_->deadline;
  }
  Context child(s);
  if (parent.state_) {
    std::weak_ptr<ContextState> weak = s;
    std::weak_ptr<ContextState> weakParent = parent.state_;
    // Registered with runIfDone false, so a parent already done returns an empty registration; the
    // check below covers that case with the parent's own reason.
    auto link = parent.onDone(
        [weak, weakParent] {
          auto c = weak.lock();
          auto p = weakParent.lock();
          if (!c) return;
          int kind = kCanceled;
          if (p) {
            std::lock_guard<std::mutex> g(p->mu);
            kind = p->kind;
          }
          c->cancel(kind);
        },
        false);
    {
      std::lock_guard<std::mutex> g(s->mu);
      s->parentLink = std::move(link);
    }
    if (parent.done()) s->cancel(parent.err().kind());
  }
  return child;
}

Context Context::withDeadline(const Context& parent, SteadyTime deadline) {
  Context child = withCancel(parent);
  auto& s = child.state_;
  {
    std::lock_guard<std::mutex> g(s->mu);
    // The earlier deadline wins: e.g. parent due in 5 s and 10 s asked gives no timer entry, and
    // the child ends through its parent.
    if (s->deadline && *s->deadline <= deadline) return child;  // parent's is earlier
    s->deadline = deadline;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    s->cancel(kDeadline);
  } else {
    detail::DeadlineTimer::get().add(deadline, s);
  }
  return child;
}

Context Context::withTimeout(const Context& parent, std::chrono::steady_clock::duration d) {
  return withDeadline(parent, std::chrono::steady_clock::now() + d);
}

void Context::cancel() const {
  if (state_) state_->cancel(kCanceled);
}

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->done;
}

Error Context::err() const {
  if (!state_) return Error();
  std::lock_guard<std::mutex> g(state_->mu);
  if (!state_->done) return Error();
  if (state_->kind == kDeadline) return Error("context deadline exceeded", kDeadline);
  return Error("context canceled", kCanceled);
}

std::optional<Context::SteadyTime> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->deadline;
}

std::chrono::steady_clock::duration Context::remaining(std::chrono::steady_clock::duration fallback) const {
  auto d = deadline();
  if (!d) return fallback;
  auto left = *d - std::chrono::steady_clock::now();
  return left < std::chrono::steady_clock::duration::zero() ? std::chrono::steady_clock::duration::zero() : left;
}

// True only when all of d passed with the context not done; a context already done returns false
// at once.
bool Context::sleep(std::chrono::steady_clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  return !state_->cv.wait_for(lk, d, [&] { return state_->done; });
}

void Context::wait() const {
  if (!state_) {
    // The background context never ends; a wait on it is a programming error
    // but must not spin.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

// Registers only while not done. Once done, nothing is registered and fn runs at once on the
// caller's thread only if runIfDone; on the background context it never runs.
ContextCallback Context::onDone(std::function<void()> fn, bool runIfDone) const {
  ContextCallback reg;
  if (!state_) return reg;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->nextId++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  if (runIfDone) fn();
  return reg;
}

}  // namespace tr
