/*
 * Turns a byte stream into a channel of Noise-encrypted messages. initiate and respond each run
 * the two-message handshake, reading and writing length-prefixed messages exactly and closing the
 * stream if ctx ends, and then split the handshake into a sending and a receiving CipherState.
 * After that, send and sendBatch seal messages in place and write them, using send_ and batch_.
 * recv fills rbuf_ and decrypts in place with recv_, so one sending thread and one receiving
 * thread touch separate state. sent_ and received_ are atomic so their counts can be read from any
 * thread.
 */
#include "privnet/link.h"

#include <cstring>

namespace tr::privnet {
namespace {

constexpr size_t kReadBuffer = 256 * 1024;

// Writes the length and the message in one call; for example, a 300-byte message gets 01 2C in
// front of it.
Error writeAll(Conn& c, const std::string& msg) {
  std::string framed;
  framed.push_back(static_cast<char>(msg.size() >> 8));
  framed.push_back(static_cast<char>(msg.size() & 0xff));
  framed += msg;
  return c.write(framed);
}

// Reads one length-prefixed message, byte-exact, for the handshake (nothing
// may be read past it: the transport messages follow).
Result<std::string> readOne(Conn& c) {
  // Loops until n bytes have arrived, because one read may return fewer, and a zero-byte read
  // means the stream has ended.
  auto readFull = [&](char* p, size_t n) -> Error {
    size_t off = 0;
    while (off < n) {
      auto r = c.read(p + off, n - off);
      if (!r.ok()) return r.error();
      if (*r == 0) return Error("link closed during the handshake");
      off += *r;
    }
    return Error();
  };
  char len[2];
  if (Error err = readFull(len, 2)) return err;
  // The length prefix lets n range from 0 to 65535.
  size_t n = (static_cast<uint8_t>(len[0]) << 8) | static_cast<uint8_t>(len[1]);
  std::string msg(n, '\0');
  if (Error err = readFull(msg.data(), n)) return err;
  return msg;
}

// While a handshake runs, the end of its context closes the stream.
ContextCallback closeOnDone(const Context& ctx, const std::shared_ptr<Conn>& conn) {
  // The callback holds its own reference to conn, so the stream can still be closed when ctx ends
  // even if the caller has dropped it.
  return ctx.onDone([conn] { conn->close(); });
}

// Once ctx has ended, a failed read or write is most likely the close that closeOnDone triggered,
// so the context's reason is reported instead.
Error ctxOr(const Context& ctx, const Error& err) { return ctx.done() ? wrap(ctx.err(), "handshake") : err; }

}  // namespace

Link::Link(std::shared_ptr<Conn> conn, bool initiator, const Key& peer, CipherState send, CipherState recv)
    : conn_(std::move(conn)), initiator_(initiator), peer_(peer), send_(std::move(send)), recv_(std::move(recv)),
      rbuf_(kReadBuffer) {}

Result<std::unique_ptr<Link>> Link::initiate(const Context& ctx, std::shared_ptr<Conn> conn, const KeyPair& self,
                                             const Key& peer, const Tai64n& ts) {
  ContextCallback cb = closeOnDone(ctx, conn);
  Handshake hs = Handshake::initiator(self, peer, kPrologue);
  // The first message carries the timestamp as its payload, and respond passes it to admit.
  auto first = hs.writeMessage(std::string_view(reinterpret_cast<const char*>(ts.data()), ts.size()));
  if (!first.ok()) return first.error();
  if (Error err = writeAll(*conn, *first)) return ctxOr(ctx, wrap(err, "handshake"));
  auto second = readOne(*conn);
  if (!second.ok()) return ctxOr(ctx, wrap(second.error(), "handshake"));
  auto payload = hs.readMessage(*second);
  if (!payload.ok()) return payload.error();
  // respond always answers with an empty payload, so anything else is refused.
  if (!payload->empty()) return Error("handshake: unexpected payload in the answer");
  CipherState send, recv;
  hs.split(send, recv);
  // The callback is released before ctx is checked: from here on, an ending context no longer
  // closes the link, and one that has already ended still fails the call.
  cb.reset();
  if (ctx.done()) return wrap(ctx.err(), "handshake");
  return std::unique_ptr<Link>(new Link(std::move(conn), true, peer, std::move(send), std::move(recv)));
}

Result<std::unique_ptr<Link>> Link::respond(const Context& ctx, std::shared_ptr<Conn> conn, const KeyPair& self,
                                            const Admit& admit) {
  ContextCallback cb = closeOnDone(ctx, conn);
  auto first = readOne(*conn);
  if (!first.ok()) return ctxOr(ctx, wrap(first.error(), "handshake"));
  Handshake hs = Handshake::responder(self, kPrologue);
  auto payload = hs.readMessage(*first);
  if (!payload.ok()) return payload.error();
  // The payload must be exactly one Tai64n, as initiate sends.
  if (payload->size() != sizeof(Tai64n)) return Error("handshake: missing timestamp");
  Tai64n ts{};
  std::memcpy(ts.data(), payload->data(), ts.size());
  // admit runs before any answer is written, so a refused initiator gets no second message and no
  // link.
  if (Error err = admit(hs.remoteStatic(), ts)) return err;
  auto second = hs.writeMessage("");
  if (!second.ok()) return second.error();
  if (Error err = writeAll(*conn, *second)) return ctxOr(ctx, wrap(err, "handshake"));
  CipherState send, recv;
  hs.split(send, recv);
  cb.reset();
  if (ctx.done()) return wrap(ctx.err(), "handshake");
  // On this side the peer is known only from the handshake, as the static key the initiator sent.
  return std::unique_ptr<Link>(new Link(std::move(conn), false, hs.remoteStatic(), std::move(send), std::move(recv)));
}

// Encrypts buf[2..] in place and writes the ciphertext length into buf[0..2]. For example, n bytes
// of plaintext become n+kTagSize bytes of message, and that is the length written. A result longer
// than kMaxNoiseMessage is refused before buf changes.
Error Link::seal(std::string& buf) {
  if (buf.size() < kLengthPrefix) return Error("link: message without its length prefix");
  size_t plain = buf.size() - kLengthPrefix;
  size_t total = plain + kTagSize;
  if (total > kMaxNoiseMessage) return Error("link: message too long");
  // Grows the buffer by the tag so the in-place encryption has room to add it after the plaintext.
  buf.resize(buf.size() + kTagSize);
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  if (Error err = send_.encrypt("", p + kLengthPrefix, plain)) return wrap(err, "link");
  p[0] = static_cast<uint8_t>(total >> 8);
  p[1] = static_cast<uint8_t>(total & 0xff);
  // Counts each sealed message, and Mux::tick compares this count with maxMessages.
  sent_++;
  return Error();
}

Error Link::send(std::string& buf) {
  if (Error err = seal(buf)) return err;
  return conn_->write(buf);
}

Error Link::sendBatch(std::vector<std::string>& bufs) {
  // A single message is sent directly and is not copied into batch_.
  if (bufs.size() == 1) return send(bufs[0]);
  batch_.clear();
  for (auto& b : bufs) {
    if (Error err = seal(b)) return err;
    batch_ += b;
  }
  Error err = conn_->write(batch_);
  // batch_ is kept between calls to avoid new allocations, but it is freed once a large batch has
  // grown it past kReadBuffer.
  if (batch_.capacity() > kReadBuffer) std::string().swap(batch_);
  return err;
}

// Makes sure rbuf_ holds at least need unread bytes. If they are already there, it returns at
// once; otherwise it moves the unread tail to the front and reads until enough have arrived. need
// is at most 2 + 65535, well inside the 256 KiB buffer, so the loop always has room to read into.
Error Link::fill(size_t need) {
  if (rend_ - rpos_ >= need) return Error();
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ < need) {
    auto r = conn_->read(reinterpret_cast<char*>(rbuf_.data() + rend_), rbuf_.size() - rend_);
    if (!r.ok()) return r.error();
    if (*r == 0) return Error("link closed by the peer", kClosed);
    rend_ += *r;
  }
  return Error();
}

Result<std::string_view> Link::recv() {
  if (Error err = fill(kLengthPrefix)) return err;
  // n counts the ciphertext together with its tag, as seal wrote it.
  size_t n = (static_cast<size_t>(rbuf_[rpos_]) << 8) | rbuf_[rpos_ + 1];
  if (n < kTagSize) return Error("link: message shorter than its tag");
  if (Error err = fill(kLengthPrefix + n)) return err;
  uint8_t* msg = rbuf_.data() + rpos_ + kLengthPrefix;
  // The read position moves past the message before decryption, so a message that fails is not
  // read again.
  rpos_ += kLengthPrefix + n;
  // A message that fails its check ends the link: nothing altered is delivered.
  if (Error err = recv_.decrypt("", msg, n)) return wrap(err, "link");
  received_++;
  // The view points into rbuf_, which the next fill may move, so it is valid only until the next
  // recv.
  return std::string_view(reinterpret_cast<const char*>(msg), n - kTagSize);
}

void Link::close() { conn_->close(); }

}  // namespace tr::privnet
