// Mux frames, the plaintext of a link's transport messages: one frame per
// message, a 1-byte type, a 4-byte big-endian stream id, then the type's
// fields. Pure encode/parse with no state, so malformed input is easy to
// test (and fuzz).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tr::privnet {

enum class FrameType : uint8_t {
  kOpen = 1,    // port:u16
  kAccept = 2,
  kRefuse = 3,  // reason: the rest, text
  kData = 4,    // bytes: the rest, at least one
  kCredit = 5,  // n:u32, above zero
  kFin = 6,
  kRst = 7,
  kPing = 8,    // n:u64, stream 0
  kPong = 9,    // n:u64, stream 0
};

constexpr size_t kFrameHeader = 5;
constexpr size_t kMaxMessage = 65535;                               // a Noise message
constexpr size_t kMaxFrame = kMaxMessage - 16;                      // its plaintext
constexpr size_t kMaxData = kMaxFrame - kFrameHeader;               // payload of one DATA frame
constexpr size_t kMaxReason = 256;

struct Frame {
  FrameType type = FrameType::kData;
  uint32_t stream = 0;
  uint16_t port = 0;        // OPEN
  uint32_t credit = 0;      // CREDIT
  uint64_t ping = 0;        // PING, PONG
  std::string_view bytes;   // DATA payload or REFUSE reason (points into the parsed text)
};

// Parses one frame; the view must outlive the frame's bytes.
Result<Frame> parseFrame(std::string_view msg);

// Appends the frame's encoding to out. For DATA, bytes is the payload.
void encodeFrame(const Frame& f, std::string& out);

// Writes a DATA header in front of a payload already in place: buf[0..5)
// becomes the header of a frame whose payload is buf[5..5+n).
void putDataHeader(uint8_t* buf, uint32_t stream);

const char* frameTypeName(FrameType t);

}  // namespace tr::privnet
