/*
 * Checks the Noise IK handshake and its transport cipher states against a file of published test
 * vectors and against freshly generated key pairs. It also checks the text form of keys, TAI64N
 * stamps and the per-key replay guard. Small helpers turn vector hex into keys and key pairs, and
 * seal and open wrap in-place encryption so that a message is its ciphertext followed by a
 * kTagSize tag. Each handshake test runs the sides in turn: initiator write, responder read,
 * responder write, initiator read. Only after that is each side split into a send and a receive
 * CipherState.
 */
#include "privnet/noise.h"

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/strings.h"
#include "privnet/keys.h"
#include "privnet/tai64n.h"

namespace tr::privnet {
namespace {

// Reads two hex digits per byte. A trailing odd digit is dropped, and std::stoi throws on a pair
// that is not hex.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The hex is expected to hold a whole key; fewer bytes leave the rest of the zero-initialised key
// as zero.
Key keyOf(const std::string& h) {
  std::string b = unhex(h);
  Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Derives the public half from the given private key; a failure is recorded as a non-fatal test
// failure.
KeyPair pairOf(const std::string& h) {
  auto kp = keyPairFrom(keyOf(h));
  EXPECT_TRUE(kp.ok());
  return *kp;
}

std::string keyHex(const Key& k) { return hexEncode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size())); }

// Encrypts in place with empty associated data. The buffer grows by kTagSize so the tag fits after
// the plaintext, and encrypt returns an Error that is empty on success.
std::string seal(CipherState& cs, const std::string& plain) {
  std::string buf = plain;
  buf.resize(plain.size() + kTagSize);
  EXPECT_FALSE(cs.encrypt("", reinterpret_cast<uint8_t*>(buf.data()), plain.size()));
  return buf;
}

// The message is taken by value because decryption works in place over ciphertext and tag. The tag
// is cut off only after it has checked.
Result<std::string> open(CipherState& cs, std::string msg) {
  if (Error err = cs.decrypt("", reinterpret_cast<uint8_t*>(msg.data()), msg.size())) return err;
  msg.resize(msg.size() - kTagSize);
  return msg;
}

// The published vectors fix both ephemerals, so every byte must match.
TEST(Noise, PublishedVectors) {
  auto text = readFile(std::string(TR_PRIVNET_TESTDATA) + "/noise-ik-vectors.json");
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto doc = json::parse(*text);
  ASSERT_TRUE(doc.ok());
  int checked = 0;
  for (const auto& v : (*doc)["vectors"]) {
    // Only the IK vectors with this cipher suite are run; other protocols in the file are skipped,
    // and the final count must come to one.
    if (v["protocol_name"] != "Noise_IK_25519_ChaChaPoly_BLAKE2s") continue;
    std::string prologue = unhex(v["init_prologue"]);
    Handshake init = Handshake::initiator(pairOf(v["init_static"]), keyOf(v["init_remote_static"]), prologue);
    // Fixing both ephemerals makes the handshake deterministic, so ciphertexts can be compared
    // byte for byte.
    init.setEphemeral(pairOf(v["init_ephemeral"]));
    Handshake resp = Handshake::responder(pairOf(v["resp_static"]), unhex(v["resp_prologue"]));
    resp.setEphemeral(pairOf(v["resp_ephemeral"]));
    const auto& msgs = v["messages"];
    ASSERT_GE(msgs.size(), 2u);

    auto m1 = init.writeMessage(unhex(msgs[0]["payload"]));
    ASSERT_TRUE(m1.ok());
    EXPECT_EQ(hexEncode(*m1), msgs[0]["ciphertext"]);
    auto p1 = resp.readMessage(*m1);
    ASSERT_TRUE(p1.ok()) << p1.error().message();
    EXPECT_EQ(*p1, unhex(msgs[0]["payload"]));
    // In IK the initiator's static key travels encrypted in the first message, so the responder
    // knows it before sending anything.
    EXPECT_EQ(resp.remoteStatic(), pairOf(v["init_static"]).pub);

    auto m2 = resp.writeMessage(unhex(msgs[1]["payload"]));
    ASSERT_TRUE(m2.ok());
    EXPECT_EQ(hexEncode(*m2), msgs[1]["ciphertext"]);
    auto p2 = init.readMessage(*m2);
    ASSERT_TRUE(p2.ok()) << p2.error().message();
    EXPECT_EQ(*p2, unhex(msgs[1]["payload"]));

    ASSERT_TRUE(init.complete() && resp.complete());
    EXPECT_EQ(keyHex(init.handshakeHash()), v["handshake_hash"]);
    EXPECT_EQ(keyHex(resp.handshakeHash()), v["handshake_hash"]);

    // split gives each side's send state to the first argument and its receive state to the
    // second. The initiator's send then pairs with the responder's receive.
    CipherState iSend, iRecv, rSend, rRecv;
    init.split(iSend, iRecv);
    resp.split(rSend, rRecv);
    for (size_t i = 2; i < msgs.size(); i++) {
      // Messages after the handshake alternate, starting with the initiator at index 2: even
      // indexes come from the initiator, odd ones from the responder.
      bool fromInitiator = i % 2 == 0;
      std::string payload = unhex(msgs[i]["payload"]);
      std::string ct = seal(fromInitiator ? iSend : rSend, payload);
      EXPECT_EQ(hexEncode(ct), msgs[i]["ciphertext"]) << "message " << i;
      auto pt = open(fromInitiator ? rRecv : iRecv, ct);
      ASSERT_TRUE(pt.ok());
      EXPECT_EQ(*pt, payload);
    }
    checked++;
  }
  EXPECT_EQ(checked, 1);
}

struct Pair {
  CipherState iSend, iRecv, rSend, rRecv;
};

TEST(Noise, HandshakeAuthenticatesBothSides) {
  // c never takes part in a good handshake; it serves as the wrong responder.
  auto a = generateKeyPair(), b = generateKeyPair(), c = generateKeyPair();
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());

  // The right responder completes and learns who called.
  Handshake init = Handshake::initiator(*a, b->pub, "p");
  Handshake resp = Handshake::responder(*b, "p");
  auto m1 = init.writeMessage("hello");
  ASSERT_TRUE(m1.ok());
  ASSERT_TRUE(resp.readMessage(*m1).ok());
  EXPECT_EQ(resp.remoteStatic(), a->pub);
  auto m2 = resp.writeMessage("");
  ASSERT_TRUE(m2.ok());
  ASSERT_TRUE(init.readMessage(*m2).ok());
  Pair p;
  init.split(p.iSend, p.iRecv);
  resp.split(p.rSend, p.rRecv);
  auto got = open(p.rRecv, seal(p.iSend, "data"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "data");

  // A third key cannot read a first message meant for b.
  Handshake wrong = Handshake::responder(*c, "p");
  Handshake init2 = Handshake::initiator(*a, b->pub, "p");
  auto m1b = init2.writeMessage("");
  ASSERT_TRUE(m1b.ok());
  // The encrypted part of the first message is keyed with a DH result involving b's static key.
  // c's responder therefore derives another key, and the tag check fails.
  EXPECT_FALSE(wrong.readMessage(*m1b).ok());

  // A different prologue does not meet either.
  Handshake other = Handshake::responder(*b, "q");
  // The prologue is mixed into the handshake hash, which is the associated data of the encrypted
  // parts, so a mismatch fails the tag.
  EXPECT_FALSE(other.readMessage(*m1b).ok());

  // Any flipped bit of the first message is caught.
  for (size_t i : {0ul, 40ul, m1b->size() - 1}) {
    // With 32-byte keys, byte 0 lies in the cleartext ephemeral, byte 40 in the encrypted static
    // key and the last byte in the payload's tag. Each of these edits must make the read fail.
    std::string bad = *m1b;
    bad[i] ^= 1;
    Handshake r = Handshake::responder(*b, "p");
    EXPECT_FALSE(r.readMessage(bad).ok()) << "byte " << i;
  }
}

TEST(Noise, TransportRejectsTamperingAndReplay) {
  auto k = generateKeyPair();
  ASSERT_TRUE(k.ok());
  // Both states take the same key, so whatever send encrypts at nonce n is what recv expects at
  // its own nonce n.
  CipherState send, recv;
  send.initializeKey(k->priv);
  recv.initializeKey(k->priv);
  std::string m0 = seal(send, "first");
  std::string m1 = seal(send, "second");

  std::string flipped = m0;
  // Byte 2 lies inside the ciphertext of "first", so the tag no longer matches.
  flipped[2] ^= 0x80;
  EXPECT_FALSE(open(recv, flipped).ok());
  EXPECT_EQ(recv.nonce(), 0u);  // a failed message does not move the counter
  ASSERT_TRUE(open(recv, m0).ok());
  // Once m0 is accepted the receive counter is at 1. A second m0, made with nonce 0, then fails,
  // while m1, made with nonce 1, opens.
  EXPECT_FALSE(open(recv, m0).ok());  // the same message again is out of order
  auto second = open(recv, m1);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "second");
}

TEST(Keys, TextForm) {
  auto kp = generateKeyPair();
  ASSERT_TRUE(kp.ok());
  std::string text = keyToText(kp->pub);
  // 44 characters is a 32-byte key in padded base64. The bad cases below are: empty, 43 and 45
  // characters, 44 unpadded characters that would decode to 33 bytes, and 44 characters outside
  // the alphabet.
  EXPECT_EQ(text.size(), 44u);
  auto back = keyFromText(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, kp->pub);
  auto again = keyPairFrom(kp->priv);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->pub, kp->pub);
  for (std::string bad : {std::string(""), text.substr(1), text + "=", std::string(43, 'A') + "A", std::string(44, '!')})
    EXPECT_FALSE(keyFromText(bad).ok()) << bad;
}

TEST(Tai64n, OrderAndReplayGuard) {
  // t1 is one nanosecond after t0 and t2 is the next whole second, so the two orderings exercise
  // different fields of the stamp.
  Time t0 = Time::fromUnix(1767225600, 5);
  Time t1 = Time::fromUnix(1767225600, 6);
  Time t2 = Time::fromUnix(1767225601, 0);
  EXPECT_LT(tai64n(t0), tai64n(t1));
  EXPECT_LT(tai64n(t1), tai64n(t2));
  // TAI64 labels add 2^62 to the seconds, so the first byte of the stamp for Unix time zero is
  // 0x40.
  EXPECT_EQ(tai64n(Time::fromUnix(0))[0], 0x40);

  // The stamper keeps going up when the clock stands still or steps back.
  Tai64nStamper st;
  // c is asked for an earlier time than a and b, yet must still come out larger than both.
  Tai64n a = st.next(t2), b = st.next(t2), c = st.next(t0);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  // A stamp is accepted only if it is strictly newer than the last one accepted for that key. k2
  // differs from k1 in its first byte, so each key keeps its own record.
  ReplayGuard guard;
  Key k1{}, k2{};
  k2[0] = 1;
  EXPECT_TRUE(guard.accept(k1, tai64n(t1)));
  EXPECT_FALSE(guard.accept(k1, tai64n(t1)));  // replayed
  EXPECT_FALSE(guard.accept(k1, tai64n(t0)));  // older
  EXPECT_TRUE(guard.accept(k2, tai64n(t0)));   // keys are apart
  EXPECT_TRUE(guard.accept(k1, tai64n(t2)));
}

}  // namespace
}  // namespace tr::privnet
