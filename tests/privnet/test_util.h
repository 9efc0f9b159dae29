// Helpers for the node's tests: connected links and muxes over loopback TCP,
// and byte-pumping helpers.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>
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

namespace tr::privnet::testing {

// A TCP proxy on loopback in front of another address, recording what passes
// in both directions. stop() drops every connection and stops listening, as
// an outage would; start() again on the same port ends the outage.
class TcpProxy {
 public:
  TcpProxy(std::string targetHost, int targetPort) : host_(std::move(targetHost)), port_(targetPort) {}
  ~TcpProxy() { stop(); }
  Error start(int listenPort = 0);
  void stop();
  int port() const { return listenPort_; }
  std::string recorded();

 private:
  void acceptLoop();
  std::string host_;
  int port_;
  int listenPort_ = 0;
  std::shared_ptr<Listener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> pumps_;
  std::string recorded_;
};

}  // namespace tr::privnet::testing
