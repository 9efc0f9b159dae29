/*
 * Holds the streams that peers open to this port until accept takes them. The mux calls push and
 * the user calls accept, both under mu_. close marks the listener closed, wakes every waiting
 * accept and aborts the streams still queued, doing the abort after the lock is released.
 */
#include "privnet/listener.h"

namespace tr::privnet {

Result<std::shared_ptr<Conn>> PortListener::accept() {
  std::unique_lock<std::mutex> lk(mu_);
  // Blocks until a stream is queued or the listener closes, and closing takes precedence over
  // streams still in the queue.
  cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return Error("accept " + address_ + ": use of closed network connection", kClosed);
  std::shared_ptr<Stream> s = std::move(queue_.front());
  queue_.pop_front();
  return std::shared_ptr<Conn>(s);
}

void PortListener::close() {
  std::deque<std::shared_ptr<Stream>> waiting;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    waiting.swap(queue_);
  }
  cv_.notify_all();
  // The streams are aborted after mu_ has been released, so the listener's lock is not held while
  // they react.
  for (auto& s : waiting) s->abort();
}

bool PortListener::push(std::shared_ptr<Stream> s) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A false return makes the mux abort the stream, so once the backlog holds 128 streams,
    // further ones are reset.
    if (closed_ || queue_.size() >= kBacklog) return false;
    queue_.push_back(std::move(s));
  }
  cv_.notify_one();
  return true;
}

bool PortListener::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

}  // namespace tr::privnet
