// Helpers for the node's tests: connected links and muxes over loopback TCP,
// and byte-pumping helpers.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/net.h"
#include "privnet/link.h"
#include "privnet/listener.h"
#include "privnet/mux.h"

namespace tr::privnet::testing {

// Two ends of one loopback TCP connection.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> tcpPair();

// Both ends of a link after a real handshake.
struct LinkPair {
  KeyPair a, b;  // a initiated
  std::unique_ptr<Link> initiator, responder;
};
LinkPair linkPair();
// The same over given byte streams (a relay or a tampering proxy in between).
LinkPair linkPairOver(std::shared_ptr<Conn> initiatorSide, std::shared_ptr<Conn> responderSide);

// Two started muxes; each listens on port 7 (more with listen()).
struct MuxPair {
  std::shared_ptr<Mux> a, b;  // a initiated the link
  std::shared_ptr<PortListener> aPort7, bPort7;
};
MuxPair muxPair(MuxSettings settings = {});

// Reads until the end of the stream; an error ends the test with a failure message.
std::string readAll(Conn& c);
// n pseudo-random bytes from seed.
std::string pattern(size_t n, uint32_t seed);

}  // namespace tr::privnet::testing
