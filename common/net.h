// Stream connections and listeners: one small interface that both the OS's
// TCP sockets and the private network's streams implement, so the forwards
// copy bytes between either kind alike.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace tr {

class Conn {
 public:
  virtual ~Conn() = default;
  // Up to n bytes; 0 at the end of the stream. Blocks until data, end or close().
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all n bytes or fails.
  virtual Error write(const char* buf, size_t n) = 0;
  // Ends our direction (the peer reads the end of stream); reading goes on.
  virtual Error closeWrite() = 0;
  // Ends both directions; a read or write blocked in another thread returns.
  virtual void close() = 0;
  virtual std::string localAddress() const = 0;
  virtual std::string remoteAddress() const = 0;

  Error write(const std::string& s) { return write(s.data(), s.size()); }
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives; after close() fails with kClosed.
  virtual Result<std::shared_ptr<Conn>> accept() = 0;
  virtual void close() = 0;
  virtual std::string address() const = 0;
};

// "host:port", with brackets around an IPv6 host.
std::string joinHostPort(const std::string& host, int port);
// Splits "host:port" / "[v6]:port"; the port must be 0..65535.
Error splitHostPort(const std::string& hostport, std::string& host, int& port);

// Connects to host:port (a numeric address or a name), ending at once when
// ctx ends.
Result<std::shared_ptr<Conn>> dialTCP(const Context& ctx, const std::string& host, int port);
// Listens on host:port (port 0 picks a free one); SO_REUSEADDR is set.
Result<std::shared_ptr<Listener>> listenTCP(const std::string& host, int port);

// A self-pipe that wakes a poll() from another thread.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fds_[0]; }
  void wake();

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace tr
