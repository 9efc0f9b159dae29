// Loopback helpers for tests that carry real traffic: a server that runs a
// handler per connection, an echo handler, reading to the end, hashing, and
// a node whose private network is this machine's loopback interface.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/net.h"
#include "common/private_node.h"

namespace tr::agent {

std::string sha256Hex(const std::string& data);
std::string randomBytes(size_t n, unsigned seed);
Result<std::string> readAll(Conn& c);
int portOf(const std::string& hostport);

// Echoes until the client's end of data, then ends its own direction.
void echo(std::shared_ptr<Conn> c);

// A server on 127.0.0.1 (a free port) running handler on each connection,
// on threads it joins when destroyed.
class TestServer {
 public:
  using Handler = std::function<void(std::shared_ptr<Conn>)>;
  explicit TestServer(Handler h);
  ~TestServer();
  int port() const { return portOf(ln_->address()); }

 private:
  Handler handler_;
  std::shared_ptr<Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;
  std::list<std::thread> threads_;
};

// A node whose peers are loopback ports: dial("100.64.0.7:3389") reaches the
// port routed for that address; listen(p) opens a loopback listener on a
// free port, found again with listenerFor(p).
class LoopbackNode : public PrivateNode {
 public:
  Error start(const Context&) override { return Error(); }
  std::string ipv4() const override { return "100.64.0.9"; }
  std::string ipv6() const override { return ""; }
  Result<std::shared_ptr<Conn>> dial(const Context& ctx, const std::string& hostport) override;
  Result<std::shared_ptr<Listener>> listen(int port) override;
  Error logout(const Context&) override;
  void close() override;

  void route(const std::string& hostport, int localPort);
  void failListen(int port);
  std::shared_ptr<Listener> listenerFor(int port);
  std::vector<std::string> dialed();
  int logouts();
  bool closed();

 private:
  std::mutex mu_;
  std::map<std::string, int> routes_;
  std::set<int> failing_;
  std::map<int, std::shared_ptr<Listener>> listeners_;
  std::vector<std::string> dialed_;
  int logouts_ = 0;
  bool closed_ = false;
};

}  // namespace tr::agent
