// A branch forward between two local sockets against direct loopback TCP,
// measured in the same run: single-stream throughput, 1-byte ping-pong time,
// new connections per second, and the memory that one open forwarded
// connection holds. Prints each figure and its ratio to the direct one.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine/engine.h"

using namespace std::chrono;
using tr::Conn;
using tr::Context;
using tr::Listener;

namespace {

int portOf(const std::string& hp) {
  std::string host;
  int port = 0;
  (void)tr::splitHostPort(hp, host, port);
  return port;
}

// Serves each connection on a thread of its own: a sink that answers one
// byte at the end of data, or an echo.
class Server {
 public:
  enum Mode { kSink, kEcho };
  explicit Server(Mode mode) : mode_(mode) {
    ln_ = *tr::listenTCP("127.0.0.1", 0);
    accept_ = std::thread([this] {
      for (;;) {
        auto c = ln_->accept();
        if (!c.ok()) return;
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(*c);
        threads_.emplace_back([this, c = *c] { serve(*c); });
      }
    });
  }
  ~Server() {
    ln_->close();
    accept_.join();
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) c->close();
    for (auto& t : threads_) t.join();
  }
  int port() const { return portOf(ln_->address()); }

 private:
  void serve(Conn& c) {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = c.read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      if (mode_ == kEcho && c.write(buf.data(), *n)) return;
    }
    if (mode_ == kSink) (void)c.write("k", 1);
    (void)c.closeWrite();
  }
  Mode mode_;
  std::shared_ptr<Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;
  std::list<std::thread> threads_;
};

// The forward as a branch runs it, with a plain TCP dial standing in for the node.
class Forward {
 public:
  explicit Forward(int target) {
    ln_ = *tr::listenTCP("127.0.0.1", 0);
    loop_ = std::thread([this, target] {
      tr::agent::acceptLoop(ctx_, ln_, [target](const Context& c) { return tr::dialTCP(c, "127.0.0.1", target); },
                            nullptr);
    });
  }
  ~Forward() {
    ctx_.cancel();
    loop_.join();
  }
  int port() const { return portOf(ln_->address()); }

 private:
  Context ctx_ = Context::withCancel(Context::background());
  std::shared_ptr<Listener> ln_;
  std::thread loop_;
};

std::shared_ptr<Conn> connect(int port) { return *tr::dialTCP(Context::background(), "127.0.0.1", port); }

double seconds(steady_clock::duration d) { return duration<double>(d).count(); }

// Bytes per second of one stream of `total` bytes to a sink.
double throughput(int port, size_t total) {
  auto c = connect(port);
  std::vector<char> block(256 * 1024, 'x');
  auto t0 = steady_clock::now();
  for (size_t sent = 0; sent < total; sent += block.size()) (void)c->write(block.data(), block.size());
  (void)c->closeWrite();
  char k;
  (void)c->read(&k, 1);
  return static_cast<double>(total) / seconds(steady_clock::now() - t0);
}

// Mean time of one 1-byte round trip through an echo.
double pingPong(int port, int rounds) {
  auto c = connect(port);
  char b = 'p';
  auto t0 = steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    (void)c->write(&b, 1);
    (void)c->read(&b, 1);
  }
  return seconds(steady_clock::now() - t0) / rounds;
}

// Connections per second, each opened, used for one round trip and closed.
double connectionRate(int port, int n) {
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto c = connect(port);
    char b = 'c';
    (void)c->write(&b, 1);
    (void)c->read(&b, 1);
    c->close();
  }
  return n / seconds(steady_clock::now() - t0);
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;  // not on this system
}

// Resident memory of `n` open connections, per connection, measured in a
// child process of its own (forked before any thread exists) so that neither
// path's freed memory is counted in the other's figure.
double memoryPerConnection(bool forwarded, int n) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    double per = -1;
    {
      Server echo(Server::kEcho);
      std::unique_ptr<Forward> fwd;
      if (forwarded) fwd = std::make_unique<Forward>(echo.port());
      int port = forwarded ? fwd->port() : echo.port();
      (void)connectionRate(port, 20);  // threads and buffers of the first connections
      long before = rssKiB();
      std::vector<std::shared_ptr<Conn>> open;
      for (int i = 0; i < n; ++i) {
        open.push_back(connect(port));
        char b = 'm';
        (void)open.back()->write(&b, 1);
        (void)open.back()->read(&b, 1);
      }
      long after = rssKiB();
      for (auto& c : open) c->close();
      if (before >= 0) per = static_cast<double>(after - before) / n;
    }
    (void)!::write(fds[1], &per, sizeof per);
    ::_exit(0);
  }
  ::close(fds[1]);
  double per = -1;
  if (pid < 0 || ::read(fds[0], &per, sizeof per) != sizeof per) per = -1;
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return per;
}

// The best of several interleaved rounds: these machines are shared, and a
// round that another program slowed down says nothing about the forward.
struct Best {
  double direct = 0, forward = 0;
};
template <class F>
Best bestOf(int rounds, bool higherIsBetter, F measure) {
  Best b;
  for (int i = 0; i < rounds; ++i) {
    double d = measure(false), f = measure(true);
    if (i == 0 || (higherIsBetter ? d > b.direct : d < b.direct)) b.direct = d;
    if (i == 0 || (higherIsBetter ? f > b.forward : f < b.forward)) b.forward = f;
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = (argc > 1 ? std::stoul(argv[1]) : 512) * 1024 * 1024;
  double mDirect = memoryPerConnection(false, 400), mFwd = memoryPerConnection(true, 400);

  Server sink(Server::kSink), echo(Server::kEcho);
  Forward toSink(sink.port()), toEcho(echo.port());
  auto pick = [](bool fwd, const Server& s, const Forward& f) { return fwd ? f.port() : s.port(); };

  Best t = bestOf(5, true, [&](bool fwd) { return throughput(pick(fwd, sink, toSink), total); });
  Best p = bestOf(5, false, [&](bool fwd) { return pingPong(pick(fwd, echo, toEcho), 5000); });
  Best c = bestOf(5, true, [&](bool fwd) { return connectionRate(pick(fwd, echo, toEcho), 500); });

  std::printf("forward bench (branch forward between local sockets vs direct loopback TCP, best of 5)\n");
  std::printf("  throughput   direct %8.0f MiB/s  forward %8.0f MiB/s  ratio %.2f (goal >= 0.6)\n",
              t.direct / (1 << 20), t.forward / (1 << 20), t.forward / t.direct);
  std::printf("  ping-pong    direct %8.1f us     forward %8.1f us     ratio %.2fx (goal <= 1.6x)\n",
              p.direct * 1e6, p.forward * 1e6, p.forward / p.direct);
  std::printf("  connections  direct %8.0f /s     forward %8.0f /s     ratio %.2f (goal >= 0.4)\n", c.direct,
              c.forward, c.forward / c.direct);
  if (mDirect >= 0 && mFwd >= 0)
    std::printf("  memory per open forwarded connection: about %.0f KiB beyond a direct one\n", mFwd - mDirect);
  return 0;
}
