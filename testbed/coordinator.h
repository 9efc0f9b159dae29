// The reference coordination server: the control routes (register, map,
// logout, admin keys) and the relay, on one address. Usable in-process by
// tests and run by the tessaroute-coordinator program.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "testbed/http_front.h"
#include "testbed/registry.h"
#include "testbed/relay.h"

namespace tr::testbed {

struct CoordinatorOptions {
  std::string stateDir;
  // Guards the admin route; empty refuses every admin request. Never logged.
  std::string adminSecret;
  std::chrono::milliseconds mapWait{25000};          // longest a map request is held
  std::chrono::milliseconds relayAcceptTimeout{10000};
  std::chrono::seconds keyLifetime{7 * 24 * 3600};   // a one-time key expires unspent after this
  std::chrono::milliseconds idleTimeout{60000};      // idle keep-alive connections are closed
  Clock* clock = &realClock();
  LogFunc log;
};

class Coordinator {
 public:
  explicit Coordinator(CoordinatorOptions opts);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Loads the state and serves on host:port (0 picks a port).
  Error start(const std::string& host, int port);
  void stop();
  // "http://host:port", the address nodes and portals are given.
  std::string url() const { return url_; }

  Registry& registry() { return registry_; }
  Relay& relay() { return relay_; }

 private:
  Response registerNode(const Request& req);
  Response map(const Request& req);
  Response logout(const Request& req);
  Response adminKeys(const Request& req);
  void log(const std::string& msg) const;

  CoordinatorOptions opts_;
  Registry registry_;
  Relay relay_;
  HttpFront front_;
  std::string url_;
};

}  // namespace tr::testbed
