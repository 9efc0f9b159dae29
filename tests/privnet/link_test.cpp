/*
 * Tests Link end to end over loopback TCP pairs. Messages must cross both ways, and a single
 * flipped ciphertext byte must make the receiver fail with an authentication error. The
 * responder's admit callback, backed by a ReplayGuard, must refuse a repeated first handshake
 * message and any key other than the expected peer. A handshake nobody answers must end with its
 * context's deadline.
 */
#include "privnet/link.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"

namespace tr::privnet {
namespace {

using testing::linkPair;
using testing::linkPairOver;
using testing::tcpPair;

// Send buffers carry kLengthPrefix zero bytes ahead of the plaintext; recv hands back only the
// plaintext, as the checks below show.
std::string msgBuf(std::string_view plain) {
  std::string b(kLengthPrefix, '\0');
  b += plain;
  return b;
}

TEST(Link, CarriesMessagesBothWays) {
  auto p = linkPair();
  ASSERT_TRUE(p.initiator && p.responder);
  EXPECT_EQ(p.responder->peer(), p.a.pub);
  EXPECT_EQ(p.initiator->peer(), p.b.pub);

  // The largest plaintext one message can carry once the tag is added; one more byte, as in
  // tooBig, makes send return an error.
  std::string big(kMaxNoiseMessage - kTagSize, 'z');
  std::vector<std::string> batch = {msgBuf("one"), msgBuf(big), msgBuf("three")};
  ASSERT_FALSE(p.initiator->sendBatch(batch));
  for (std::string want : {std::string("one"), big, std::string("three")}) {
    auto got = p.responder->recv();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  std::string back = msgBuf("back");
  ASSERT_FALSE(p.responder->send(back));
  auto got = p.initiator->recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "back");

  std::string tooBig = msgBuf(big + "!");
  EXPECT_TRUE(p.initiator->send(tooBig));
}

// Copies a→b and b→a, flipping one byte of the a→b direction at offset at.
void tamperingProxy(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b, size_t at, std::thread& t1, std::thread& t2) {
  auto pump = [](std::shared_ptr<Conn> from, std::shared_ptr<Conn> to, size_t flipAt) {
    size_t seen = 0;
    char buf[4096];
    for (;;) {
      auto n = from->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      // Flips only when the absolute offset falls in this chunk: with flipAt 115, a first read of
      // 110 bytes is left alone and a next read of 50 flips buf[5].
      if (flipAt >= seen && flipAt < seen + *n) buf[flipAt - seen] ^= 0x01;
      seen += *n;
      if (to->write(buf, *n)) break;
    }
    // Closing both ends lets the opposite pump's blocked read return, so both threads can be
    // joined.
    to->close();
    from->close();
  };
  t1 = std::thread(pump, a, b, at);
  // SIZE_MAX can never satisfy flipAt < seen + n, so replies pass unchanged.
  t2 = std::thread(pump, b, a, SIZE_MAX);
}

TEST(Link, AlteredByteEndsTheLink) {
  auto [init, proxyIn] = tcpPair();
  auto [proxyOut, resp] = tcpPair();
  // The initiator's handshake message is 2 + 108 bytes; flip inside the first transport message.
  std::thread t1, t2;
  // 110 skips the framed handshake message; the further 2 + 3 puts the flip past the next length
  // prefix, inside ciphertext.
  tamperingProxy(proxyIn, proxyOut, 110 + 2 + 3, t1, t2);
  auto p = linkPairOver(init, resp);
  ASSERT_TRUE(p.initiator && p.responder);
  std::string m = msgBuf("transfer 100 to account 7");
  ASSERT_FALSE(p.initiator->send(m));
  auto got = p.responder->recv();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("authentication"), std::string::npos) << got.error().message();
  p.responder->close();
  p.initiator->close();
  t1.join();
  t2.join();
}

// A recorded first message sent again is refused by the replay guard, and
// an initiator outside the map never gets an answer.
TEST(Link, ReplayedHandshakeIsRefused) {
  KeyPair a = *generateKeyPair(), b = *generateKeyPair(), stranger = *generateKeyPair();
  ReplayGuard guard;
  // Outsiders are refused before the guard is asked, so their timestamps are never recorded.
  auto admit = [&](const Key& k, const Tai64n& ts) -> Error {
    if (k != a.pub) return Error("not a peer");
    if (!guard.accept(k, ts)) return Error("replayed");
    return Error();
  };
  auto firstMessage = [&](const KeyPair& from, const Tai64n& ts) {
    Handshake hs = Handshake::initiator(from, b.pub, kPrologue);
    std::string m = *hs.writeMessage(std::string_view(reinterpret_cast<const char*>(ts.data()), ts.size()));
    std::string framed;
    // A 2-byte big-endian length goes ahead of the handshake message, as on the wire.
    framed.push_back(static_cast<char>(m.size() >> 8));
    framed.push_back(static_cast<char>(m.size() & 0xff));
    return framed + m;
  };
  auto answer = [&](const std::string& wire) {
    auto [x, y] = tcpPair();
    EXPECT_FALSE(x->write(wire));
    auto r = Link::respond(Context::background(), y, b, admit);
    return r.ok() ? Error() : r.error();
  };
  Tai64nStamper st;
  std::string recorded = firstMessage(a, st.next(Time::now()));
  EXPECT_FALSE(answer(recorded));
  Error again = answer(recorded);
  // The same bytes carry the same timestamp, so the guard refuses them.
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "replayed");
  EXPECT_FALSE(answer(firstMessage(a, st.next(Time::now()))));  // a fresh one is fine
  Error outsider = answer(firstMessage(stranger, st.next(Time::now())));
  ASSERT_TRUE(outsider);
  EXPECT_EQ(outsider.message(), "not a peer");
}

TEST(Link, HandshakeEndsWithItsContext) {
  auto [x, y] = tcpPair();
  KeyPair a = *generateKeyPair(), b = *generateKeyPair();
  Context ctx = Context::withTimeout(Context::background(), std::chrono::milliseconds(50));
  Tai64nStamper st;
  // Nobody answers on y.
  auto r = Link::initiate(ctx, x, a, b.pub, st.next(Time::now()));
  ASSERT_FALSE(r.ok());
  // No respond runs on y, so initiate waits for an answer until the 50 ms deadline ends it.
  EXPECT_TRUE(r.error().is(kDeadline)) << r.error().message();
}

}  // namespace
}  // namespace tr::privnet
