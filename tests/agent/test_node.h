// A private network inside the test process: nodes whose start can be made
// to fail or hang, whose dials reach real 127.0.0.1 servers mapped from
// private addresses, and whose listeners are real loopback sockets. Every
// call is recorded so tests can check what the engine asked of its node.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/private_node.h"

namespace tr::agent {

class TestNet {
 public:
  TestNet();
  NodeFactory factory();

  // Every start fails with this text until cleared; empty = starts succeed.
  void failStart(const std::string& text);
  // Starts given a one-time key fail with this text (the key is spent);
  // starts without one resume. Empty = keys are taken.
  void refuseKeys(const std::string& text);
  // Starts wait until their context ends (or hanging is switched off).
  void hangStart(bool on);
  // Dials to addresses without a route wait for their context instead of failing.
  void hangDials(bool on);
  void setIPv4(const std::string& ip);
  // "host:port" on the private network served by 127.0.0.1:realPort.
  void route(const std::string& privateHostPort, int realPort);

  // What the engine did.
  std::vector<NodeOptions> created();
  int starts();
  int closes();
  int openNodes();  // started successfully and not yet closed
  int logouts();
  std::vector<std::string> dials();
  std::vector<int> listens();
  // The real loopback port behind the latest listener for a private port; 0 if none.
  int listenerPort(int privatePort);

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace tr::agent
