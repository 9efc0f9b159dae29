// Forwards carry real traffic: loopback sockets on both sides, bulk data
// checked by hash, half-close in both directions, failed dials logged.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <random>
#include <thread>

#include "agent/engine/engine.h"
#include "common/strings.h"
#include "tests/agent/test_net.h"

namespace tr::agent {
namespace {

using namespace std::chrono_literals;

// Log lines collected from the forwards, with a wait for a count.
struct LogSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  LogFunc func() {
    return [this](const std::string& m) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(m);
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 10s, [&] { return lines.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
};

// acceptLoop on a loopback listener, owned by the fixture and ended by its context.
struct Forwarder {
  Context ctx = Context::withCancel(Context::background());
  std::shared_ptr<Listener> ln;
  std::thread loop;
  Forwarder(DialFunc dial, LogFunc logf, std::chrono::milliseconds dialTimeout = 20s) {
    auto l = listenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    ln = *l;
    loop = std::thread([this, dial, logf, dialTimeout] { acceptLoop(ctx, ln, dial, logf, dialTimeout); });
  }
  ~Forwarder() {
    ctx.cancel();
    loop.join();
  }
  int port() const { return portOf(ln->address()); }
  Result<std::shared_ptr<Conn>> connect() { return dialTCP(Context::background(), "127.0.0.1", port()); }
};

DialFunc dialPort(int port) {
  return [port](const Context& c) { return dialTCP(c, "127.0.0.1", port); };
}

TEST(Forwards, LoopbackHostAndLocalPort) {
  EXPECT_EQ(loopbackHost(0), "127.0.0.1");
  EXPECT_EQ(loopbackHost(-3), "127.0.0.1");
  EXPECT_EQ(loopbackHost(1), "127.0.0.2");
  EXPECT_EQ(loopbackHost(2), "127.0.0.3");
  EXPECT_EQ(loopbackHost(253), "127.0.0.254");
  struct {
    int64_t port;
    int local;
  } cases[] = {{3389, 13389}, {8080, 18080}, {445, 10445}, {1, 10001}, {55534, 65534}, {55535, 55535}, {65535, 65535}};
  for (auto& c : cases) EXPECT_EQ(localPortFor(c.port), c.local) << c.port;
}

// Many connections at once, each with its own data in both directions,
// every byte checked by hash after the client's half-close.
TEST(Forwards, ManyConcurrentConnectionsCarryEveryByte) {
  TestServer server(echo);
  Forwarder fwd(dialPort(server.port()), nullptr);
  constexpr int kConns = 32;
  constexpr size_t kBytes = 512 * 1024;
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < kConns; ++i) {
    clients.emplace_back([&, i] {
      auto c = fwd.connect();
      ASSERT_TRUE(c.ok()) << c.error().message();
      std::string data = randomBytes(kBytes + i, static_cast<unsigned>(i));
      // Write from a second thread: the echo fills the socket buffers otherwise.
      std::thread writer([&] {
        EXPECT_FALSE((*c)->write(data));
        EXPECT_FALSE((*c)->closeWrite());
      });
      auto back = readAll(**c);
      writer.join();
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(back->size(), data.size());
      if (sha256Hex(*back) == sha256Hex(data)) ++good;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kConns);
}

// The server ends its direction first: the client reads the end of data and
// can still send; then the client's end reaches the server.
TEST(Forwards, HalfCloseFromEitherSide) {
  std::mutex mu;
  std::condition_variable cv;
  std::string serverGot;
  bool serverDone = false;
  TestServer server([&](std::shared_ptr<Conn> c) {
    EXPECT_FALSE(c->write("hello from the server"));
    EXPECT_FALSE(c->closeWrite());
    auto all = readAll(*c);
    std::lock_guard<std::mutex> g(mu);
    serverGot = all.ok() ? *all : "read failed: " + all.error().message();
    serverDone = true;
    cv.notify_all();
  });
  Forwarder fwd(dialPort(server.port()), nullptr);
  auto c = fwd.connect();
  ASSERT_TRUE(c.ok());
  auto greeting = readAll(**c);
  ASSERT_TRUE(greeting.ok());
  EXPECT_EQ(*greeting, "hello from the server");
  std::string late = randomBytes(300000, 7);
  ASSERT_FALSE((*c)->write(late));
  {
    // The server has not seen the end yet: the forward keeps that direction open.
    std::lock_guard<std::mutex> g(mu);
    EXPECT_FALSE(serverDone);
  }
  ASSERT_FALSE((*c)->closeWrite());
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return serverDone; }));
  EXPECT_EQ(sha256Hex(serverGot), sha256Hex(late));
}

// A far end that is not listening: each connection is closed after the
// failed dial, with one log line naming the listener, and the listener stays.
TEST(Forwards, FailedDialClosesOnlyThatConnection) {
  int deadPort = 0;
  {
    auto l = listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    deadPort = portOf((*l)->address());
  }
  LogSink log;
  Forwarder fwd(dialPort(deadPort), log.func());
  for (int i = 0; i < 3; ++i) {
    auto c = fwd.connect();
    ASSERT_TRUE(c.ok());
    auto r = readAll(**c);
    EXPECT_TRUE(!r.ok() || r->empty());
  }
  ASSERT_TRUE(log.waitFor(3));
  auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 3u);
  for (auto& l : lines) EXPECT_TRUE(startsWith(l, "forward to " + fwd.ln->address() + ": ")) << l;
}

// The dial's deadline covers only the set-up: a dial that never answers is
// given up after it, and a piped connection lives on well past it.
TEST(Forwards, DialDeadlineCoversOnlySetUp) {
  LogSink log;
  DialFunc hang = [](const Context& c) -> Result<std::shared_ptr<Conn>> {
    c.wait();
    return wrap(c.err(), "dial");
  };
  {
    Forwarder fwd(hang, log.func(), 100ms);
    auto c = fwd.connect();
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_NE(log.snapshot()[0].find("deadline exceeded"), std::string::npos) << log.snapshot()[0];
  }
  TestServer server(echo);
  std::mutex mu;
  std::optional<Context> setUp;
  DialFunc dial = [&, port = server.port()](const Context& c) {
    std::lock_guard<std::mutex> g(mu);
    setUp = c;
    return dialTCP(c, "127.0.0.1", port);
  };
  Forwarder fwd(dial, log.func(), 100ms);
  auto c = fwd.connect();
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->write("one"));
  char buf[8];
  auto n = (*c)->read(buf, 3);
  ASSERT_TRUE(n.ok());
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_TRUE(setUp.has_value());
    setUp->wait();  // the set-up deadline has passed
  }
  ASSERT_FALSE((*c)->write("two"));
  ASSERT_FALSE((*c)->closeWrite());
  auto rest = readAll(**c);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(std::string(buf, *n) + *rest, "onetwo");
}

// Ending the loop's context closes the listener and the connections it
// carries, and acceptLoop returns only after their tasks have ended.
TEST(Forwards, ContextEndsLoopAndConnections) {
  TestServer server(echo);
  auto fwd = std::make_unique<Forwarder>(dialPort(server.port()), nullptr);
  auto c = fwd->connect();
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->write("x"));
  char b;
  ASSERT_TRUE((*c)->read(&b, 1).ok());
  int port = fwd->port();
  fwd.reset();  // cancels and joins the loop
  auto r = readAll(**c);
  EXPECT_TRUE(!r.ok() || r->empty());
  EXPECT_FALSE(dialTCP(Context::background(), "127.0.0.1", port).ok());
}

}  // namespace
}  // namespace tr::agent
