/*
 * Encodes and parses mux frames without keeping state. parseFrame checks the size bounds, the type
 * byte, the exact length of fixed-size fields and the stream-0 rule for PING and PONG before it
 * fills a Frame, and encodeFrame writes the same layout back. Big-endian integers go through getBE
 * and putBE. putDataHeader writes a DATA header in front of a payload that is already in the
 * sender's buffer, so the payload is not copied.
 */
#include "privnet/frame.h"

#include "common/strings.h"

namespace tr::privnet {
namespace {

// Reads the given number of bytes starting at `at` as one big-endian number, and the caller must
// already have checked that they are there; for example, 00 00 01 02 gives 258.
uint64_t getBE(std::string_view s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Appends the lowest `bytes` bytes of v, most significant first, and drops any higher bits; for
// example, port 0x1F90 with bytes 2 appends 1F 90.
void putBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Exact size of the fields after the header; -1 for the variable ones.
int fixedFields(FrameType t) {
  switch (t) {
    case FrameType::kOpen: return 2;
    case FrameType::kCredit: return 4;
    case FrameType::kPing:
    case FrameType::kPong: return 8;
    case FrameType::kAccept:
    case FrameType::kFin:
    case FrameType::kRst: return 0;
    // REFUSE and DATA carry the rest of the message, so parseFrame checks their lengths case by
    // case.
    default: return -1;
  }
}

}  // namespace

const char* frameTypeName(FrameType t) {
  switch (t) {
    case FrameType::kOpen: return "OPEN";
    case FrameType::kAccept: return "ACCEPT";
    case FrameType::kRefuse: return "REFUSE";
    case FrameType::kData: return "DATA";
    case FrameType::kCredit: return "CREDIT";
    case FrameType::kFin: return "FIN";
    case FrameType::kRst: return "RST";
    case FrameType::kPing: return "PING";
    case FrameType::kPong: return "PONG";
  }
  // Reached only for a value outside the enumeration, which a cast from a raw byte can produce.
  return "?";
}

Result<Frame> parseFrame(std::string_view msg) {
  if (msg.size() < kFrameHeader) return Error("frame: too short");
  if (msg.size() > kMaxFrame) return Error("frame: too long");
  uint8_t type = static_cast<uint8_t>(msg[0]);
  // Types outside 1..9 fail here, so the cast below always names an enumerator.
  if (type < 1 || type > 9) return errorf("frame: unknown type %u", type);
  Frame f;
  f.type = static_cast<FrameType>(type);
  f.stream = static_cast<uint32_t>(getBE(msg, 1, 4));
  std::string_view rest = msg.substr(kFrameHeader);
  int fixed = fixedFields(f.type);
  // For example, a CREDIT with 3 or 5 bytes of fields fails here, and ACCEPT, FIN and RST must
  // have no fields at all.
  if (fixed >= 0 && rest.size() != static_cast<size_t>(fixed))
    return errorf("frame: %s with %zu bytes of fields", frameTypeName(f.type), rest.size());
  bool control = f.type == FrameType::kPing || f.type == FrameType::kPong;
  // PING and PONG must be on stream 0 and every other type must not be, so this one comparison
  // rejects both mistakes.
  if (control != (f.stream == 0)) return errorf("frame: %s on stream %u", frameTypeName(f.type), f.stream);
  switch (f.type) {
    case FrameType::kOpen:
      f.port = static_cast<uint16_t>(getBE(rest, 0, 2));
      break;
    case FrameType::kCredit:
      f.credit = static_cast<uint32_t>(getBE(rest, 0, 4));
      if (f.credit == 0) return Error("frame: CREDIT of zero");
      break;
    case FrameType::kPing:
    case FrameType::kPong:
      f.ping = getBE(rest, 0, 8);
      break;
    case FrameType::kData:
      if (rest.empty()) return Error("frame: empty DATA");
      // bytes is a view into msg, so the frame stays valid only while the caller's buffer lives.
      f.bytes = rest;
      break;
    case FrameType::kRefuse:
      if (rest.size() > kMaxReason) return Error("frame: REFUSE reason too long");
      f.bytes = rest;
      break;
    default:
      break;
  }
  return f;
}

void encodeFrame(const Frame& f, std::string& out) {
  out.push_back(static_cast<char>(f.type));
  putBE(out, f.stream, 4);
  switch (f.type) {
    case FrameType::kOpen: putBE(out, f.port, 2); break;
    case FrameType::kCredit: putBE(out, f.credit, 4); break;
    case FrameType::kPing:
    case FrameType::kPong: putBE(out, f.ping, 8); break;
    case FrameType::kData: out.append(f.bytes); break;
    // The reason is cut to kMaxReason bytes so that parseFrame on the other side accepts it.
    case FrameType::kRefuse: out.append(f.bytes.substr(0, kMaxReason)); break;
    default: break;
  }
}

// Unlike encodeFrame, this writes the 5 header bytes in place; for example, stream 7 gives 04 00
// 00 00 07.
void putDataHeader(uint8_t* buf, uint32_t stream) {
  buf[0] = static_cast<uint8_t>(FrameType::kData);
  for (int i = 0; i < 4; i++) buf[1 + i] = static_cast<uint8_t>(stream >> (24 - 8 * i));
}

}  // namespace tr::privnet
