// The relay: nodes behind NAT reach each other through the coordination
// server. A node keeps one standing "listen" session; a "dial" for a peer is
// announced on the peer's session as "incoming <link-id> <public-key>", and
// the peer's "accept" for that link is spliced to the dial. From then on the
// relay copies bytes both ways without looking at them (they are encrypted
// end to end anyway). Only nodes of the same network are ever paired.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/net.h"
#include "testbed/http_front.h"
#include "testbed/registry.h"

namespace tr::testbed {

class Relay {
 public:
  struct Options {
    std::chrono::milliseconds acceptTimeout{10000};  // how long a dial waits for the peer
    LogFunc log;
  };

  Relay(Registry& registry, Options opts);

  // The handler of GET /privnet/v1/relay: refuses a bad request with an
  // HTTP error, or takes the connection over as the session it asks for.
  Response handle(const Request& req);
  // Ends the node's standing session (after its log-out).
  void drop(const NodeRef& node);
  // Whether the node's standing session is up.
  bool listening(const NodeRef& node) const;

 private:
  struct Session {
    NodeRef node;
    std::shared_ptr<Conn> conn;
    std::mutex writeMu;  // one announcement at a time
  };
  struct Link;

  std::shared_ptr<Link> announce(const NodeRef& dialer, const NodeRef& peer, Conn& conn);
  void forget(const std::string& linkId);
  void runListen(const NodeRef& node, const std::shared_ptr<Conn>& conn);
  void runDial(const Context& ctx, const NodeRef& dialer, const NodeRef& peer, const std::shared_ptr<Conn>& conn,
               std::string leftover);
  void runAccept(const Context& ctx, const std::shared_ptr<Link>& link, const std::shared_ptr<Conn>& conn,
                 std::string leftover);
  std::shared_ptr<Session> sessionFor(const NodeRef& node) const;
  void log(const std::string& msg) const;

  Registry& registry_;
  Options opts_;
  // Lock order: mu_, then the registry's lock (online flags change under mu_
  // so a replaced session can never mark its successor offline).
  mutable std::mutex mu_;
  std::map<NodeRef, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::shared_ptr<Link>> links_;  // pending, by link id
};

}  // namespace tr::testbed
