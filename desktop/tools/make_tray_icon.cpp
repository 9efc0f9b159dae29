// Build-time tool: draws the menu-bar icon and writes it as a PNG.
// The icon is a template image: black only, its shape carried by the alpha
// channel, so the system can tint it for light and dark menu bars. It shows
// two nodes joined by a link: a filled disc at the lower left, a thick
// diagonal stroke, and a ring at the upper right whose inner left half is
// filled. Edges are anti-aliased by sampling each pixel 8 x 8 times.
//
// Usage: make_tray_icon <out.png>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 36;
constexpr int kSamples = 8;

struct Point {
  double x, y;
};

// Geometry in pixels, y growing downwards.
constexpr Point kDisc{9.5, 26.5};
constexpr double kDiscRadius = 6.5;
constexpr Point kRing{25.5, 10.5};
constexpr double kRingOuter = 7.5;
constexpr double kRingInner = 4.75;
constexpr double kStrokeHalfWidth = 2.25;

double dist(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Distance from p to the segment ab.
double segmentDistance(Point p, Point a, Point b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
  t = std::fmax(0, std::fmin(1, t));
  return dist(p, {a.x + t * dx, a.y + t * dy});
}

bool inside(Point p) {
  if (dist(p, kDisc) <= kDiscRadius) return true;
  double r = dist(p, kRing);
  if (r <= kRingOuter && r >= kRingInner) return true;
  if (r < kRingInner && p.x <= kRing.x) return true;  // the filled inner left half
  // The link runs from the disc to the ring's rim, never into its open half.
  double len = dist(kDisc, kRing);
  Point rim{kRing.x + (kDisc.x - kRing.x) / len * (kRingOuter - 1),
            kRing.y + (kDisc.y - kRing.y) / len * (kRingOuter - 1)};
  return segmentDistance(p, kDisc, rim) <= kStrokeHalfWidth && r >= kRingInner;
}

std::vector<uint8_t> draw() {
  std::vector<uint8_t> rgba(kSize * kSize * 4, 0);
  for (int y = 0; y < kSize; y++) {
    for (int x = 0; x < kSize; x++) {
      int hits = 0;
      for (int sy = 0; sy < kSamples; sy++) {
        for (int sx = 0; sx < kSamples; sx++) {
          hits += inside({x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples});
        }
      }
      rgba[(y * kSize + x) * 4 + 3] = static_cast<uint8_t>((hits * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return rgba;
}

uint32_t crc32(const std::string& data) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return c ^ 0xffffffffu;
}

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, crc32(body));
}

// A zlib stream of stored (uncompressed) blocks: the image is a few KiB, so
// a deflate coder would buy nothing worth its code.
std::string zlibStored(const std::string& raw) {
  std::string out("\x78\x01", 2);
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(raw.size() - pos, 65535);
    bool last = pos + n == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xff);
    out += static_cast<char>((~n >> 8) & 0xff);
    out.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

std::string encodePNG(const std::vector<uint8_t>& rgba) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, kSize);
  put32(ihdr, kSize);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  chunk(png, "IHDR", ihdr);
  std::string raw;
  for (int y = 0; y < kSize; y++) {
    raw += '\0';  // no filter
    raw.append(reinterpret_cast<const char*>(&rgba[y * kSize * 4]), kSize * 4);
  }
  chunk(png, "IDAT", zlibStored(raw));
  chunk(png, "IEND", "");
  return png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_tray_icon <out.png>\n");
    return 2;
  }
  std::string png = encodePNG(draw());
  FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(png.data(), 1, png.size(), f) != png.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
