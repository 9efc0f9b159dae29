#include "testbed/addresses.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/strings.h"

namespace tr::testbed {

namespace {
constexpr uint32_t kBase = (100u << 24) | (64u << 16);  // 100.64.0.0
}

bool usableHost(uint32_t host) {
  uint32_t last = host & 0xff;
  return host > 0 && host < kHostCount && last != 0 && last != 255;
}

std::string ipv4ForHost(uint32_t host) {
  uint32_t a = kBase | (host & (kHostCount - 1));
  return strprintf("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

Result<std::string> newUlaPrefix() {
  unsigned char r[5];
  if (RAND_bytes(r, sizeof r) != 1) return Error("secure random source failed");
  return strprintf("fd%02x:%02x%02x:%02x%02x::/48", r[0], r[1], r[2], r[3], r[4]);
}

std::string ipv6ForHost(const std::string& ulaPrefix, uint32_t host) {
  std::string text = ulaPrefix.substr(0, ulaPrefix.find('/'));
  unsigned char addr[16];
  if (::inet_pton(AF_INET6, text.c_str(), addr) != 1) return "";
  uint32_t a = htonl(kBase | (host & (kHostCount - 1)));
  // Bytes 6 to 11 are zeroed, so only the 48-bit prefix and the embedded IPv4 remain, whatever
  // else the parsed text held.
  std::memset(addr + 6, 0, 6);
  std::memcpy(addr + 12, &a, 4);
  char out[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, addr, out, sizeof out) == nullptr) return "";
  return out;
}

}  // namespace tr::testbed
