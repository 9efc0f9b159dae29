// Loopback helpers for tests that carry real traffic: a server that runs a
// handler per connection, an echo handler, reading to the end and hashing.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/net.h"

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

}  // namespace tr::agent
