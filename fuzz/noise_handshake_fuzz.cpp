// The link's handshake against what a peer or the relay in between may send.
// The first input byte picks the case:
//   0  any bytes as the first message, read by the answering side
//   1  any bytes as the answer, read by the dialler after its first message
//   2  a real first message altered by the input (XOR mask, cut or grown)
//   3  a real answer altered the same way
//   4  a real first message with its length prefix, altered the same way,
//      as the byte stream of the answering side of a link
// An altered message must be refused unless it is unchanged; a completed
// handshake must agree on the keys and on who is calling.
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "privnet/link.h"
#include "privnet/noise.h"

namespace {

using namespace tr;
using namespace tr::privnet;

KeyPair fixedPair(uint8_t seed) {
  Key priv{};
  for (size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<uint8_t>(seed + 7 * i);
  auto kp = keyPairFrom(priv);
  if (!kp.ok()) std::abort();
  return *kp;
}

struct Keys {
  KeyPair initiator = fixedPair(1), responder = fixedPair(2), initEphemeral = fixedPair(3),
          respEphemeral = fixedPair(4);
};
const Keys& keys() {
  static Keys k;
  return k;
}

const std::string kStamp(12, '\x01');

// msg XOR mask over their common length, then the mask's extra bytes
// appended or, for a mask ending in a zero byte, the message cut there.
std::string alter(const std::string& msg, std::string_view mask) {
  std::string out = msg;
  for (size_t i = 0; i < mask.size() && i < out.size(); ++i) out[i] ^= mask[i];
  if (mask.size() > msg.size()) out.append(mask.substr(msg.size()));
  if (!mask.empty() && mask.size() < msg.size() && mask.back() == '\0') out.resize(mask.size());
  return out;
}

Handshake initiator() {
  Handshake hs = Handshake::initiator(keys().initiator, keys().responder.pub, kPrologue);
  hs.setEphemeral(keys().initEphemeral);
  return hs;
}

Handshake responder() {
  Handshake hs = Handshake::responder(keys().responder, kPrologue);
  hs.setEphemeral(keys().respEphemeral);
  return hs;
}

// After both sides completed: each side's sending cipher is the other's
// receiving one.
void checkSplit(Handshake& init, Handshake& resp) {
  CipherState is, ir, rs, rr;
  init.split(is, ir);
  resp.split(rs, rr);
  std::string plain = "ping";
  std::string buf = plain + std::string(kTagSize, '\0');
  FUZZ_CHECK(!is.encrypt("", reinterpret_cast<uint8_t*>(buf.data()), plain.size()), "encrypt");
  FUZZ_CHECK(!rr.decrypt("", reinterpret_cast<uint8_t*>(buf.data()), buf.size()), "keys differ");
  FUZZ_CHECK(buf.substr(0, plain.size()) == plain, "plaintext changed");
}

void tamperFirst(std::string_view mask) {
  Handshake init = initiator();
  auto first = init.writeMessage(kStamp);
  FUZZ_CHECK(first.ok(), "first message");
  std::string sent = alter(*first, mask);
  Handshake resp = responder();
  auto payload = resp.readMessage(sent);
  if (!payload.ok()) return;
  FUZZ_CHECK(sent == *first, "an altered first message was accepted");
  FUZZ_CHECK(*payload == kStamp, "payload changed");
  FUZZ_CHECK(resp.remoteStatic() == keys().initiator.pub, "wrong caller");
}

void tamperAnswer(std::string_view mask) {
  Handshake init = initiator();
  Handshake resp = responder();
  auto first = init.writeMessage(kStamp);
  FUZZ_CHECK(first.ok() && resp.readMessage(*first).ok(), "first message");
  auto answer = resp.writeMessage("");
  FUZZ_CHECK(answer.ok(), "answer");
  std::string sent = alter(*answer, mask);
  auto payload = init.readMessage(sent);
  if (!payload.ok()) return;
  FUZZ_CHECK(sent == *answer, "an altered answer was accepted");
  FUZZ_CHECK(payload->empty() && init.complete(), "answer payload");
  checkSplit(init, resp);
}

// A byte stream from memory; what is written to it is dropped.
class MemoryConn : public Conn {
 public:
  explicit MemoryConn(std::string_view in) : in_(in) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, in_.size() - pos_);
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error write(const char*, size_t) override { return Error(); }
  Error closeWrite() override { return Error(); }
  void close() override {}
  std::string localAddress() const override { return "memory:1"; }
  std::string remoteAddress() const override { return "memory:2"; }

 private:
  std::string in_;
  size_t pos_ = 0;
};

void answerStream(std::string_view mask) {
  Handshake init = initiator();
  auto first = init.writeMessage(kStamp);
  FUZZ_CHECK(first.ok(), "first message");
  std::string framed;
  framed.push_back(static_cast<char>(first->size() >> 8));
  framed.push_back(static_cast<char>(first->size() & 0xff));
  framed += *first;
  std::string sent = alter(framed, mask);
  auto conn = std::make_shared<MemoryConn>(sent);
  bool admitted = false;
  auto link = Link::respond(Context::background(), conn, keys().responder, [&](const Key& who, const Tai64n& ts) {
    admitted = true;
    FUZZ_CHECK(who == keys().initiator.pub, "admitted an unknown caller");
    FUZZ_CHECK(std::string(ts.begin(), ts.end()) == kStamp, "timestamp changed");
    return Error();
  });
  if (link.ok()) FUZZ_CHECK(admitted, "a link that was never admitted");
  FUZZ_CHECK(!admitted || sent.compare(0, framed.size(), framed) == 0, "an altered first message was admitted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz::asText(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      Handshake resp = responder();
      (void)resp.readMessage(rest);
      break;
    }
    case 1: {
      Handshake init = initiator();
      FUZZ_CHECK(init.writeMessage(kStamp).ok(), "first message");
      auto payload = init.readMessage(rest);
      FUZZ_CHECK(!payload.ok() || init.complete(), "read without completing");
      break;
    }
    case 2: tamperFirst(rest); break;
    case 3: tamperAnswer(rest); break;
    case 4: answerStream(rest); break;
  }
  return 0;
}
