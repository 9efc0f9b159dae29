// A link's secure channel: any byte stream (usually spliced through the
// relay) turned into authenticated, encrypted messages by the IK handshake.
// Every Noise message travels as a 2-byte big-endian length and the message.
// One thread may send and one other may receive at the same time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net.h"
#include "privnet/noise.h"
#include "privnet/tai64n.h"

namespace tr::privnet {

constexpr std::string_view kPrologue = "privnet link v1";
// Bytes in front of a message's plaintext that send() fills with the length.
constexpr size_t kLengthPrefix = 2;

class Link {
 public:
  // Decides whether an initiator may link: its static key and its timestamp.
  using Admit = std::function<Error(const Key& initiator, const Tai64n& ts)>;

  // Runs the handshake as the dialler; ctx bounds it (the stream is closed
  // when ctx ends).
  static Result<std::unique_ptr<Link>> initiate(const Context& ctx, std::shared_ptr<Conn> conn, const KeyPair& self,
                                                const Key& peer, const Tai64n& ts);
  // Runs the handshake as the answering side; admit refuses unknown or replayed initiators.
  static Result<std::unique_ptr<Link>> respond(const Context& ctx, std::shared_ptr<Conn> conn, const KeyPair& self,
                                               const Admit& admit);

  // Sends one message. buf holds kLengthPrefix spare bytes and then the
  // plaintext; it is encrypted in place (growing by the tag).
  Error send(std::string& buf);
  // Several messages prepared like send()'s, written with one call.
  Error sendBatch(std::vector<std::string>& bufs);
  // The next message's plaintext; valid until the next recv().
  Result<std::string_view> recv();

  // Ends the byte stream; a blocked send or recv returns.
  void close();

  const Key& peer() const { return peer_; }
  bool initiator() const { return initiator_; }
  uint64_t messagesSent() const { return sent_.load(); }
  uint64_t messagesReceived() const { return received_.load(); }

 private:
  Link(std::shared_ptr<Conn> conn, bool initiator, const Key& peer, CipherState send, CipherState recv);
  Error seal(std::string& buf);
  Result<std::string_view> readMessage();
  Error fill(size_t need);

  std::shared_ptr<Conn> conn_;
  bool initiator_;
  Key peer_;
  CipherState send_, recv_;
  std::atomic<uint64_t> sent_{0}, received_{0};
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  std::string batch_;
};

}  // namespace tr::privnet
