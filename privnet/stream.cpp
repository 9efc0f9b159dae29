#include "privnet/stream.h"

#include <algorithm>
#include <cstring>

#include "privnet/link.h"
#include "privnet/mux.h"

namespace tr::privnet {

Stream::Stream(std::weak_ptr<Mux> mux, uint32_t id, Phase phase, uint32_t window, uint32_t maxWindow,
               std::string local, std::string remote)
    : mux_(std::move(mux)), id_(id), maxWindow_(std::max(window, maxWindow)), local_(std::move(local)),
      remote_(std::move(remote)), phase_(phase), window_(window), peerMay_(window), sendWindow_(window) {}

// A stream dropped without close() ends as close() would have ended it.
Stream::~Stream() {
  std::unique_lock<std::mutex> lk(mu_);
  if (!closed_) closeLocked(lk);
}

Error Stream::deadError() const {
  if (linkErr_) return Error("connection reset: " + linkErr_.message());
  return Error("connection reset: link closed");
}

Error Stream::sendControlLocked(FrameType t) {
  auto m = mux_.lock();
  if (!m) return deadError();
  Frame f;
  f.type = t;
  f.stream = id_;
  return m->enqueue(frameMessage(f));
}

void Stream::maybeDoneLocked(std::unique_lock<std::mutex>&) {
  if (forgotten_) return;
  bool done = reset_ || closed_ || phase_ == Phase::kRefused || (finSent_ && finReceived_);
  if (!done) return;
  forgotten_ = true;
  if (auto m = mux_.lock()) m->forget(id_);
}

Result<size_t> Stream::read(char* buf, size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return buffered_ > 0 || finReceived_ || reset_ || closed_ || linkErr_; });
  if (closed_) return Error("use of closed network connection", kClosed);
  if (buffered_ == 0 || reset_) {
    if (reset_) return Error(resetByPeer_ ? "connection reset by peer" : "connection reset");
    if (finReceived_) return size_t(0);
    return deadError();
  }
  size_t got = 0;
  while (got < n && !chunks_.empty()) {
    std::string& c = chunks_.front();
    size_t take = std::min(n - got, c.size() - chunkOff_);
    std::memcpy(buf + got, c.data() + chunkOff_, take);
    got += take;
    chunkOff_ += take;
    if (chunkOff_ == c.size()) {
      chunks_.pop_front();
      chunkOff_ = 0;
    }
  }
  buffered_ -= got;
  consumed_ += got;
  // Credit in batches: a quarter window keeps the sender busy without a
  // CREDIT frame for every read.
  if (consumed_ >= window_ / 4 && !finReceived_ && !linkErr_) {
    auto m = mux_.lock();
    if (m) {
      Frame f;
      f.type = FrameType::kCredit;
      f.stream = id_;
      uint64_t grant = consumed_;
      uint32_t extra = 0;
      // Little left unread: the reader keeps up, so a larger window pays.
      if (buffered_ < window_ / 8 && window_ < maxWindow_) extra = std::min(window_, maxWindow_ - window_);
      f.credit = static_cast<uint32_t>(grant + extra);
      if (!m->enqueue(frameMessage(f))) {
        window_ += extra;
        peerMay_ += grant + extra;
        consumed_ = 0;
      }
    }
  }
  return got;
}

Error Stream::write(const char* buf, size_t n) {
  size_t off = 0;
  while (off < n) {
    std::shared_ptr<Mux> m;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return sendWindow_ > 0 || reset_ || closed_ || finSent_ || linkErr_; });
      if (closed_) return Error("use of closed network connection", kClosed);
      if (finSent_) return Error("write after close-write", kClosed);
      if (reset_) return Error(resetByPeer_ ? "connection reset by peer" : "connection reset");
      if (linkErr_) return deadError();
      m = mux_.lock();
      if (!m) return deadError();
      size_t take = std::min({n - off, static_cast<size_t>(sendWindow_), kMaxData});
      std::string msg;
      msg.reserve(kLengthPrefix + kFrameHeader + take + kTagSize);
      msg.resize(kLengthPrefix + kFrameHeader + take);
      putDataHeader(reinterpret_cast<uint8_t*>(msg.data() + kLengthPrefix), id_);
      std::memcpy(msg.data() + kLengthPrefix + kFrameHeader, buf + off, take);
      // Queued under the stream's lock, so DATA and a later FIN keep their order.
      if (Error err = m->enqueue(std::move(msg), true)) return wrap(err, "write");
      sendWindow_ -= take;
      off += take;
    }
    // Sent from this thread when the link is free: no hand-off to the writer.
    m->flush();
  }
  return Error();
}

Error Stream::closeWrite() {
  std::unique_lock<std::mutex> lk(mu_);
  if (closed_) return Error("use of closed network connection", kClosed);
  if (finSent_) return Error();
  if (reset_) return Error(resetByPeer_ ? "connection reset by peer" : "connection reset");
  if (linkErr_) return deadError();
  finSent_ = true;
  Error err = sendControlLocked(FrameType::kFin);
  cv_.notify_all();
  maybeDoneLocked(lk);
  return err;
}

// As TCP's close: the peer reads the end of the stream, unless data we never
// read is thrown away, which it learns as a reset. DATA that still arrives
// for a forgotten stream is answered with RST by the mux.
void Stream::close() {
  std::unique_lock<std::mutex> lk(mu_);
  if (!closed_) closeLocked(lk);
}

void Stream::closeLocked(std::unique_lock<std::mutex>& lk) {
  closed_ = true;
  if (!reset_ && !linkErr_ && !forgotten_) {
    if (buffered_ > 0) {
      sendControlLocked(FrameType::kRst);
      reset_ = true;
    } else if (!finSent_) {
      finSent_ = true;
      sendControlLocked(FrameType::kFin);
    }
  }
  chunks_.clear();
  buffered_ = 0;
  cv_.notify_all();
  maybeDoneLocked(lk);
}

void Stream::onData(std::string_view bytes) {
  std::unique_lock<std::mutex> lk(mu_);
  if (reset_ || forgotten_) return;
  if (finReceived_ || bytes.size() > peerMay_ || phase_ != Phase::kOpen) {
    // The peer broke the stream's rules: end this stream, not the link.
    sendControlLocked(FrameType::kRst);
    reset_ = true;
    chunks_.clear();
    buffered_ = 0;
    cv_.notify_all();
    maybeDoneLocked(lk);
    return;
  }
  peerMay_ -= bytes.size();
  chunks_.emplace_back(bytes);
  buffered_ += bytes.size();
  lk.unlock();
  cv_.notify_all();  // after unlocking: the woken reader need not wait for us
}

void Stream::onFin() {
  std::unique_lock<std::mutex> lk(mu_);
  finReceived_ = true;
  cv_.notify_all();
  maybeDoneLocked(lk);
}

void Stream::onRst() {
  std::unique_lock<std::mutex> lk(mu_);
  reset_ = true;
  resetByPeer_ = true;
  chunks_.clear();
  buffered_ = 0;
  cv_.notify_all();
  maybeDoneLocked(lk);
}

void Stream::onCredit(uint32_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  // A window far beyond what was ever granted means a confused peer; cap it.
  sendWindow_ = std::min<uint64_t>(sendWindow_ + n, 1ULL << 32);
  cv_.notify_all();
}

void Stream::onAccept() {
  std::lock_guard<std::mutex> lk(mu_);
  if (phase_ == Phase::kOpening) phase_ = Phase::kOpen;
  cv_.notify_all();
}

void Stream::onRefuse(std::string_view reason) {
  std::unique_lock<std::mutex> lk(mu_);
  if (phase_ != Phase::kOpening) return;
  phase_ = Phase::kRefused;
  refuseReason_ = std::string(reason);
  cv_.notify_all();
  maybeDoneLocked(lk);
}

void Stream::onLinkClosed(const Error& err) {
  std::lock_guard<std::mutex> lk(mu_);
  linkErr_ = err ? err : Error("link closed");
  forgotten_ = true;  // the mux has dropped its table
  cv_.notify_all();
}

Error Stream::waitOpen(const Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  ctx.waitCond(lk, cv_, [&] { return phase_ != Phase::kOpening || reset_ || linkErr_; });
  if (phase_ == Phase::kOpen) return Error();
  if (phase_ == Phase::kRefused) {
    std::string why = refuseReason_.empty() ? "connection refused" : refuseReason_;
    return Error(why, kRefused);
  }
  if (reset_) return Error("connection reset by peer");
  if (linkErr_) return Error(linkErr_.message(), kClosed);
  Error err = ctx.err();
  sendControlLocked(FrameType::kRst);
  reset_ = true;
  maybeDoneLocked(lk);
  return err;
}

void Stream::abort() {
  std::unique_lock<std::mutex> lk(mu_);
  if (!reset_ && !forgotten_) sendControlLocked(FrameType::kRst);
  reset_ = true;
  chunks_.clear();
  buffered_ = 0;
  cv_.notify_all();
  maybeDoneLocked(lk);
}

}  // namespace tr::privnet
