// The mux: many TCP streams over one link. A reader thread decrypts and
// dispatches frames to the streams. Frames wait in one queue; a stream's
// writer encrypts and sends the queue itself when nobody else is sending
// (no thread hand-off on the hot path), else the writer thread does. Both ends may open streams (ids odd for the link's
// initiator, even for the responder). The owner calls tick() now and then for
// keep-alive, dead-peer detection, idle close and renewal of old links.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/log.h"
#include "privnet/link.h"
#include "privnet/stream.h"

namespace tr::privnet {

struct MuxSettings {
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(25);
  std::chrono::steady_clock::duration deadAfter = std::chrono::seconds(60);   // without any frame
  std::chrono::steady_clock::duration idleClose = std::chrono::minutes(5);    // without streams
  // A link takes no new streams after maxAge (or maxMessages) and closes once
  // its streams are done, at the latest drainGrace later.
  std::chrono::steady_clock::duration maxAge = std::chrono::hours(24);
  std::chrono::steady_clock::duration drainGrace = std::chrono::hours(1);
  uint64_t maxMessages = (1ULL << 60) - (1ULL << 32);
  uint32_t window = kInitialWindow;      // both ends start from this
  uint32_t maxWindow = 4 * 1024 * 1024;  // what a fast reader's window may grow to
};

// Where a peer's OPEN lands: takes the new stream, or is gone by then.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool push(std::shared_ptr<Stream> s) = 0;
};

// A message buffer for Link::send: the length prefix's room, then the frame.
std::string frameMessage(const Frame& f);

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  using Clock = std::chrono::steady_clock;
  // The sink for a peer's OPEN of port, or null with reason filled.
  using OpenHandler = std::function<std::shared_ptr<StreamSink>(uint16_t port, std::string& reason)>;

  // localHost and remoteHost name the two ends in the streams' addresses.
  Mux(std::unique_ptr<Link> link, MuxSettings settings, OpenHandler onOpen, std::string localHost,
      std::string remoteHost, LogFunc log);
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  void start();
  // Opens a stream to the peer's port and waits for ACCEPT until ctx ends.
  // REFUSE gives kRefused; a closed or draining link gives kClosed.
  Result<std::shared_ptr<Conn>> open(const Context& ctx, uint16_t port);
  void tick(Clock::time_point now);

  // Ends the link and every stream on it (they fail with why).
  void close(const Error& why);
  // Waits for the threads; never from one of them.
  void join();

  bool closed() const;
  bool draining() const;
  size_t streamCount() const;
  Error closeReason() const;
  // When the last frame arrived.
  Clock::time_point lastHeard() const { return Clock::time_point(Clock::duration(lastRecv_.load())); }
  const Key& peer() const { return link_->peer(); }
  bool initiator() const { return link_->initiator(); }

  // For streams. enqueue() leaves the sending to the writer thread unless
  // the caller promises to flush() once its own lock is released.
  Error enqueue(std::string msg, bool callerFlushes = false);
  // Sends what is queued in this thread, unless another is sending already.
  // Never from the reader thread: it must not block on a full socket.
  void flush();
  void forget(uint32_t id);

 private:
  void readLoop();
  void writeLoop();
  // With qmu_ held and sending_ set: sends up to limit bytes of the queue.
  void drainLocked(std::unique_lock<std::mutex>& lk, size_t limit);
  Error dispatch(const Frame& f);
  Error handleOpen(const Frame& f);
  std::shared_ptr<Stream> find(uint32_t id);
  size_t liveStreamsLocked();

  std::unique_ptr<Link> link_;
  const MuxSettings settings_;
  const OpenHandler onOpen_;
  const std::string localHost_, remoteHost_;
  const LogFunc log_;
  const Clock::time_point created_;
  std::atomic<int64_t> lastRecv_;  // steady ticks

  mutable std::mutex mu_;  // after Stream::mu_, before qmu_
  std::map<uint32_t, std::weak_ptr<Stream>> streams_;
  uint32_t nextId_;
  uint32_t lastPeerId_ = 0;
  bool closed_ = false;
  bool draining_ = false;
  Error reason_;
  Clock::time_point idleSince_;
  Clock::time_point lastPing_;
  uint64_t pingSeq_ = 0;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::string> queue_;
  bool qclosed_ = false;
  bool sending_ = false;  // one sender at a time keeps nonces in wire order

  std::thread reader_, writer_;
};

}  // namespace tr::privnet
