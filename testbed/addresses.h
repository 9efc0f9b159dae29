// Private-network addresses handed to nodes: IPv4 from the shared address
// space 100.64.0.0/10, and IPv6 from a unique local /48 made at random for
// each network (so two networks never look alike even side by side).
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace tr::testbed {

// Host numbers within 100.64.0.0/10: 1 .. kHostCount-1.
inline constexpr uint32_t kHostCount = 1u << 22;

// Whether a host number makes a comfortable address (no .0 or .255 at the end).
bool usableHost(uint32_t host);
// "100.64.x.y" for a host number.
std::string ipv4ForHost(uint32_t host);
// A fresh prefix "fdxx:xxxx:xxxx::/48" with 40 random bits.
Result<std::string> newUlaPrefix();
// The IPv6 address of a host: the network's /48 with the IPv4 address in
// the last 32 bits. Empty when the prefix is malformed.
std::string ipv6ForHost(const std::string& ulaPrefix, uint32_t host);

}  // namespace tr::testbed
