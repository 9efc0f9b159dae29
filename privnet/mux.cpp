/*
 * Multiplexes many streams over one Link. A reader thread receives messages, parses each one as a
 * frame and dispatches it to a stream or to the OPEN, PING or PONG handling, and any parse or
 * protocol error closes the whole link. Outgoing frames go into queue_ under qmu_, and either a
 * caller's flush or the writer thread drains it in batches, with sending_ letting only one of them
 * write at a time. The id map, id counters and the draining and closed flags live under mu_. tick,
 * called from outside with the current time, sends keepalives and decides when to close the link
 * for silence, age or idleness.
 */
#include "privnet/mux.h"

#include <cstdint>

#include "common/net.h"

namespace tr::privnet {
namespace {

using Clock = std::chrono::steady_clock;

// lastRecv_ is an atomic integer, so times are stored as steady_clock tick counts and turned back
// into time points in tick.
int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// How much the writer hands to one socket write.
constexpr size_t kBatchBytes = 256 * 1024;

}  // namespace

// Leaves kLengthPrefix zero bytes at the front for Link::seal to fill, and reserves room for the
// header, up to 16 bytes of fields, the payload and the tag, so sealing does not have to
// reallocate.
std::string frameMessage(const Frame& f) {
  std::string m(kLengthPrefix, '\0');
  m.reserve(kLengthPrefix + kFrameHeader + 16 + f.bytes.size() + kTagSize);
  encodeFrame(f, m);
  return m;
}

Mux::Mux(std::unique_ptr<Link> link, MuxSettings settings, OpenHandler onOpen, std::string localHost,
         std::string remoteHost, LogFunc log)
    : link_(std::move(link)), settings_(settings), onOpen_(std::move(onOpen)), localHost_(std::move(localHost)),
      remoteHost_(std::move(remoteHost)), log_(std::move(log)), created_(Clock::now()),
      lastRecv_(ticks(created_)), nextId_(link_->initiator() ? 1 : 2), idleSince_(created_), lastPing_(created_) {}

Mux::~Mux() {
  close(Error("link closed"));
  join();
}

void Mux::start() {
  reader_ = std::thread([this] { readLoop(); });
  writer_ = std::thread([this] { writeLoop(); });
}

void Mux::join() {
  for (std::thread* t : {&reader_, &writer_})
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
}

void Mux::close(const Error& why) {
  std::map<uint32_t, std::weak_ptr<Stream>> streams;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Only the first close has any effect; its reason is kept for closeReason and passed to every
    // stream.
    if (closed_) return;
    closed_ = true;
    reason_ = why ? why : Error("link closed");
    // The streams are taken out under mu_ and notified only after all locks are released, so their
    // handlers may call back into the mux.
    streams.swap(streams_);
  }
  {
    std::lock_guard<std::mutex> lk(qmu_);
    qclosed_ = true;
    // Frames still in the queue are dropped, and every later enqueue fails with kClosed.
    queue_.clear();
  }
  qcv_.notify_all();
  // Closing the link makes a recv or send that is blocked in the threads return.
  link_->close();
  for (auto& [id, weak] : streams)
    if (auto s = weak.lock()) s->onLinkClosed(reason_);
}

bool Mux::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

bool Mux::draining() const {
  std::lock_guard<std::mutex> lk(mu_);
  return draining_;
}

Error Mux::closeReason() const {
  std::lock_guard<std::mutex> lk(mu_);
  return reason_;
}

// Removes the entries whose streams have been released, so only streams still held are counted.
size_t Mux::liveStreamsLocked() {
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second.expired()) it = streams_.erase(it);
    else ++it;
  }
  return streams_.size();
}

size_t Mux::streamCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  return const_cast<Mux*>(this)->liveStreamsLocked();
}

Error Mux::enqueue(std::string msg, bool callerFlushes) {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(qmu_);
    if (qclosed_) return Error("link closed", kClosed);
    queue_.push_back(std::move(msg));
    // No wake-up is sent when the caller will flush or a drain is already running, because a
    // running drain picks up new messages in its loop.
    wake = !callerFlushes && !sending_;
  }
  if (wake) qcv_.notify_one();
  return Error();
}

void Mux::flush() {
  std::unique_lock<std::mutex> lk(qmu_);
  if (sending_ || qclosed_ || queue_.empty()) return;
  sending_ = true;
  // A caller sends a bounded share; the writer thread takes over the rest.
  drainLocked(lk, 4 * kBatchBytes);
  bool more = !queue_.empty();
  lk.unlock();
  if (more) qcv_.notify_one();
}

void Mux::drainLocked(std::unique_lock<std::mutex>& lk, size_t limit) {
  std::vector<std::string> batch;
  size_t sent = 0;
  // Each round takes whole messages up to kBatchBytes, always at least one even if it is larger,
  // and sends them with qmu_ released so enqueue keeps working. For example, with 100 KiB
  // messages, two go in one round and the third waits for the next. limit bounds the total across
  // all rounds.
  while (!qclosed_ && !queue_.empty() && sent < limit) {
    size_t bytes = 0;
    while (!queue_.empty() && (batch.empty() || bytes + queue_.front().size() <= kBatchBytes)) {
      bytes += queue_.front().size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lk.unlock();
    Error err = link_->sendBatch(batch);
    batch.clear();
    lk.lock();
    sent += bytes;
    if (err) {
      sending_ = false;
      lk.unlock();
      // close takes qmu_ itself, so it is called with the lock released.
      close(err);
      lk.lock();
      return;
    }
  }
  sending_ = false;
}

void Mux::forget(uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  streams_.erase(id);
  // Starts the idle clock that tick compares with idleClose.
  if (streams_.empty()) idleSince_ = Clock::now();
}

std::shared_ptr<Stream> Mux::find(uint32_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  return it->second.lock();
}

Result<std::shared_ptr<Conn>> Mux::open(const Context& ctx, uint16_t port) {
  std::shared_ptr<Stream> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Error("link closed", kClosed);
    if (draining_) return Error("link draining", kClosed);
    uint32_t id = nextId_;
    // Ids step by 2, so beyond UINT32_MAX-2 the next id would wrap; the link is marked draining
    // and this becomes its last OPEN.
    if (id > UINT32_MAX - 2) draining_ = true;  // out of ids: the next dial makes a new link
    nextId_ += 2;
    s = std::make_shared<Stream>(weak_from_this(), id, Stream::Phase::kOpening, settings_.window, settings_.maxWindow,
                                 joinHostPort(localHost_, 0), joinHostPort(remoteHost_, port));
    // Queued under the lock that hands out the ids: the peer takes OPENs
    // only in the order of their ids and drops the link at any other.
    Frame f;
    f.type = FrameType::kOpen;
    f.stream = id;
    f.port = port;
    if (Error err = enqueue(frameMessage(f))) return err;
    streams_[id] = s;
  }
  if (Error err = s->waitOpen(ctx)) return err;
  return std::shared_ptr<Conn>(s);
}

Error Mux::handleOpen(const Frame& f) {
  // The peer's ids have the peer's parity and only ever grow.
  bool peerOdd = !link_->initiator();
  // When this side initiated, the peer opens even ids, and otherwise odd ones; for example, an
  // initiator that receives an OPEN on stream 3 closes the link.
  if (((f.stream & 1) == 1) != peerOdd) return errorf("mux: OPEN with stream id %u of the wrong side", f.stream);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A repeated or lower id is a protocol error that closes the link.
    if (f.stream <= lastPeerId_) return errorf("mux: OPEN reuses stream id %u", f.stream);
    lastPeerId_ = f.stream;
  }
  std::string reason;
  // onOpen may fill reason; a null sink refuses the stream with that reason, or with a default
  // when reason is empty.
  std::shared_ptr<StreamSink> sink = onOpen_ ? onOpen_(f.port, reason) : nullptr;
  Frame answer;
  answer.stream = f.stream;
  if (!sink) {
    answer.type = FrameType::kRefuse;
    answer.bytes = reason.empty() ? std::string_view("connection refused") : std::string_view(reason);
    return enqueue(frameMessage(answer));
  }
  auto s = std::make_shared<Stream>(weak_from_this(), f.stream, Stream::Phase::kOpen, settings_.window, settings_.maxWindow,
                                    joinHostPort(localHost_, f.port), joinHostPort(remoteHost_, 0));
  {
    std::lock_guard<std::mutex> lk(mu_);
    streams_[f.stream] = s;
  }
  // ACCEPT is queued before the stream is handed out, so it precedes any DATA.
  answer.type = FrameType::kAccept;
  if (Error err = enqueue(frameMessage(answer))) return err;
  // A sink that does not take the stream, such as a PortListener that is full or closed, gets it
  // aborted right after ACCEPT.
  if (!sink->push(s)) s->abort();
  return Error();
}

Error Mux::dispatch(const Frame& f) {
  switch (f.type) {
    case FrameType::kPing: {
      Frame pong;
      pong.type = FrameType::kPong;
      pong.ping = f.ping;
      enqueue(frameMessage(pong));
      return Error();
    }
    case FrameType::kPong: return Error();
    case FrameType::kOpen: return handleOpen(f);
    default: break;
  }
  std::shared_ptr<Stream> s = find(f.stream);
  // A frame for an unknown id is dropped rather than ending the link, since it may have crossed a
  // local close.
  if (!s) {
    // DATA for a stream closed here: tell the sender nobody reads it.
    if (f.type == FrameType::kData) {
      Frame rst;
      rst.type = FrameType::kRst;
      rst.stream = f.stream;
      enqueue(frameMessage(rst));
    }
    return Error();
  }
  switch (f.type) {
    case FrameType::kData: s->onData(f.bytes); break;
    case FrameType::kAccept: s->onAccept(); break;
    case FrameType::kRefuse: s->onRefuse(f.bytes); break;
    case FrameType::kCredit: s->onCredit(f.credit); break;
    case FrameType::kFin: s->onFin(); break;
    case FrameType::kRst: s->onRst(); break;
    default: break;
  }
  return Error();
}

void Mux::readLoop() {
  for (;;) {
    auto msg = link_->recv();
    if (!msg.ok()) {
      close(msg.error());
      return;
    }
    // Every message counts as a sign of life for deadAfter, including PONGs and frames that fail
    // to parse.
    lastRecv_.store(ticks(Clock::now()));
    auto f = parseFrame(*msg);
    Error err = f.ok() ? dispatch(*f) : f.error();
    if (err) {
      close(err);
      return;
    }
  }
}

void Mux::writeLoop() {
  std::unique_lock<std::mutex> lk(qmu_);
  for (;;) {
    qcv_.wait(lk, [&] { return qclosed_ || (!queue_.empty() && !sending_); });
    if (qclosed_) return;
    sending_ = true;
    // With SIZE_MAX as the limit, the writer keeps sending until the queue is empty or closed.
    drainLocked(lk, SIZE_MAX);
  }
}

void Mux::tick(Clock::time_point now) {
  Error why;
  uint64_t ping = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    auto quiet = now - Clock::time_point(Clock::duration(lastRecv_.load()));
    auto age = now - created_;
    // Draining stops new opens once the link has reached maxAge or has sent or received
    // maxMessages, while the existing streams carry on.
    if (age >= settings_.maxAge || link_->messagesSent() >= settings_.maxMessages ||
        link_->messagesReceived() >= settings_.maxMessages)
      draining_ = true;
    size_t live = liveStreamsLocked();
    // The reasons are checked in order: silence first, then age past maxAge plus drainGrace even
    // with streams still open, then a draining link with no streams left, then idleness.
    if (quiet >= settings_.deadAfter) why = Error("link: nothing heard from the peer in time");
    else if (age >= settings_.maxAge + settings_.drainGrace) why = Error("link: renewed after its maximum age");
    else if (live == 0 && draining_) why = Error("link: renewed");
    else if (live == 0 && now - idleSince_ >= settings_.idleClose) why = Error("link: idle");
    // A link about to close gets no ping; otherwise one is sent every keepalive, numbered from 1
    // so that zero means no ping.
    if (!why && now - lastPing_ >= settings_.keepalive) {
      lastPing_ = now;
      ping = ++pingSeq_;
    }
  }
  if (why) {
    close(why);
    return;
  }
  if (ping != 0) {
    Frame f;
    f.type = FrameType::kPing;
    f.ping = ping;
    // The ping is queued after mu_ has been released, like every other frame, and is sent by
    // whichever drain runs next.
    enqueue(frameMessage(f));
  }
}

}  // namespace tr::privnet
