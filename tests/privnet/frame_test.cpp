/*
 * Tests the private-network frame codec. First, every frame type is encoded and parsed back with
 * all fields compared. Then the byte layout, the size of a maximal DATA frame and the in-place
 * DATA header are checked against the encoder. Last, a table of malformed wires must each be
 * rejected by parseFrame.
 */
#include "privnet/frame.h"

#include <gtest/gtest.h>

namespace tr::privnet {
namespace {

// Wraps encodeFrame's output-parameter form, so tests can compare encodings as values.
std::string enc(const Frame& f) {
  std::string out;
  encodeFrame(f, out);
  return out;
}

// Only type and stream are set. The other fields keep Frame's defaults, so the round trip checks
// that the parser leaves them alone.
Frame make(FrameType t, uint32_t stream) {
  Frame f;
  f.type = t;
  f.stream = stream;
  return f;
}

TEST(Frame, RoundTrips) {
  // The largest permitted DATA payload, used to check the size limit from the accepting side.
  std::string big(kMaxData, 'x');
  std::vector<Frame> cases;
  Frame open = make(FrameType::kOpen, 1);
  open.port = 3389;
  cases.push_back(open);
  // A stream id near the top of the 32-bit range shows that all four id bytes survive.
  cases.push_back(make(FrameType::kAccept, 0xfffffffe));
  Frame refuse = make(FrameType::kRefuse, 3);
  refuse.bytes = "connection refused";
  cases.push_back(refuse);
  cases.push_back(make(FrameType::kRefuse, 5));  // a refusal may give no reason
  Frame data = make(FrameType::kData, 7);
  data.bytes = big;
  cases.push_back(data);
  Frame credit = make(FrameType::kCredit, 9);
  // The largest credit value. RejectsMalformed covers the other end, where a credit of zero is
  // refused.
  credit.credit = 0xffffffff;
  cases.push_back(credit);
  cases.push_back(make(FrameType::kFin, 11));
  cases.push_back(make(FrameType::kRst, 13));
  Frame ping = make(FrameType::kPing, 0);
  ping.ping = 0x0102030405060708ULL;
  cases.push_back(ping);
  Frame pong = ping;
  pong.type = FrameType::kPong;
  cases.push_back(pong);

  // All fields are compared, even those the type does not carry, so a parser that fills unused
  // fields also fails.
  for (const Frame& f : cases) {
    std::string wire = enc(f);
    auto got = parseFrame(wire);
    ASSERT_TRUE(got.ok()) << frameTypeName(f.type) << ": " << got.error().message();
    EXPECT_EQ(got->type, f.type);
    EXPECT_EQ(got->stream, f.stream);
    EXPECT_EQ(got->port, f.port);
    EXPECT_EQ(got->credit, f.credit);
    EXPECT_EQ(got->ping, f.ping);
    EXPECT_EQ(got->bytes, f.bytes);
  }
  // Byte layout: type, big-endian stream id, big-endian fields.
  EXPECT_EQ(enc(open), std::string("\x01\x00\x00\x00\x01\x0d\x3d", 7));
  // A maximal DATA frame must fill a message exactly: header plus kMaxData equals kMaxFrame.
  EXPECT_EQ(enc(data).size(), kMaxFrame);

  // DATA built in place matches the encoder.
  std::string inPlace(kFrameHeader, '\0');
  // The payload goes in after the kFrameHeader bytes reserved at the front. putDataHeader then
  // fills that space given only the stream id, and the result must equal the encoder's output.
  inPlace += "abc";
  putDataHeader(reinterpret_cast<uint8_t*>(inPlace.data()), 7);
  Frame small = make(FrameType::kData, 7);
  small.bytes = "abc";
  EXPECT_EQ(inPlace, enc(small));
}

TEST(Frame, RejectsMalformed) {
  struct Case {
    const char* name;
    std::string wire;
  };
  // One byte beyond kMaxFrame. The type is DATA and the stream's last byte is nonzero, which
  // leaves length as the only reason left to reject it.
  std::string tooLong(kMaxFrame + 1, '\0');
  tooLong[0] = static_cast<char>(FrameType::kData);
  tooLong[4] = 1;
  const Case cases[] = {
      {"empty", ""},
      {"short header", std::string("\x04\x00\x00\x01", 4)},
      {"unknown type 0", std::string("\x00\x00\x00\x00\x01", 5)},
      {"unknown type 10", std::string("\x0a\x00\x00\x00\x01", 5)},
      {"open without port", std::string("\x01\x00\x00\x00\x01", 5)},
      {"open with long port", std::string("\x01\x00\x00\x00\x01\x00\x01\x02", 8)},
      {"accept with payload", std::string("\x02\x00\x00\x00\x01x", 6)},
      {"empty data", std::string("\x04\x00\x00\x00\x01", 5)},
      {"data on stream 0", std::string("\x04\x00\x00\x00\x00x", 6)},
      {"credit of zero", std::string("\x05\x00\x00\x00\x01\x00\x00\x00\x00", 9)},
      {"credit short", std::string("\x05\x00\x00\x00\x01\x00\x01", 7)},
      {"fin with payload", std::string("\x06\x00\x00\x00\x01\x00", 6)},
      {"rst on stream 0", std::string("\x07\x00\x00\x00\x00", 5)},
      {"ping on a stream", std::string("\x08\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01", 13)},
      {"pong short", std::string("\x09\x00\x00\x00\x00\x00\x01", 7)},
      {"refuse reason too long", std::string("\x03\x00\x00\x00\x01", 5) + std::string(kMaxReason + 1, 'r')},
      {"longer than a message", tooLong},
  };
  // Each case is checked on its own, and the name in the message tells which wire was wrongly
  // accepted.
  for (const Case& c : cases) EXPECT_FALSE(parseFrame(c.wire).ok()) << c.name;
}

}  // namespace
}  // namespace tr::privnet
