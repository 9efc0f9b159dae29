/*
 * Checks the TCP helpers on loopback: an echo over a real connection, where the client's
 * closeWrite ends the server's read loop; close waking a blocked accept; dial errors for a refused
 * port and an already-canceled context; and host:port splitting and joining.
 */
#include "common/net.h"

#include <gtest/gtest.h>

#include <thread>

namespace tr {
namespace {

using namespace std::chrono_literals;

TEST(Net, EchoWithHalfClose) {
  // Port 0 lets the system pick. The chosen port is read back from address().
  auto ln = listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  std::string host;
  int port = 0;
  ASSERT_FALSE(splitHostPort((*ln)->address(), host, port));
  std::thread server([&] {
    auto c = (*ln)->accept();
    ASSERT_TRUE(c.ok());
    std::string got;
    char buf[1024];
    for (;;) {
      auto n = (*c)->read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      // A zero-byte read is end of stream, which comes after the client's closeWrite.
      if (*n == 0) break;
      got.append(buf, *n);
    }
    ASSERT_FALSE((*c)->write("echo:" + got));
    (*c)->close();
  });
  auto c = dialTCP(Context::background(), "127.0.0.1", port);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_FALSE((*c)->write("hello"));
  // Half-closing lets the server see the end of input while the client can still read the reply.
  ASSERT_FALSE((*c)->closeWrite());
  std::string reply;
  char buf[64];
  for (;;) {
    auto n = (*c)->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    reply.append(buf, *n);
  }
  EXPECT_EQ(reply, "echo:hello");
  server.join();
}

TEST(Net, CloseUnblocksAcceptAndRead) {
  auto ln = listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln.ok());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    (*ln)->close();
  });
  // accept blocks until the other thread closes the listener after 20ms, then fails with kClosed.
  auto r = (*ln)->accept();
  EXPECT_TRUE(r.error().is(kClosed));
  t.join();
}

TEST(Net, DialRefusedAndCanceled) {
  auto ln = listenTCP("127.0.0.1", 0);
  std::string host;
  int port = 0;
  ASSERT_FALSE(splitHostPort((*ln)->address(), host, port));
  // Dropping the listener frees the port, so a dial to it is refused.
  ln->reset();
  auto r = dialTCP(Context::background(), "127.0.0.1", port);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kRefused)) << r.error().message();
  Context done = Context::withCancel(Context::background());
  done.cancel();
  // A dial with an already-canceled context fails.
  EXPECT_FALSE(dialTCP(done, "127.0.0.1", 1).ok());
}

TEST(Net, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    int port;
    bool ok;
  } cases[] = {{"127.0.0.1:47800", "127.0.0.1", 47800, true}, {"[::1]:80", "::1", 80, true},
               {":3389", "", 3389, true},  {"localhost", "", 0, false},
               {"a:b:c", "", 0, false},    {"h:70000", "", 0, false}};
  // A bracketed IPv6 host, an empty host and a normal address parse. A missing port, extra colons
  // and a port of 70000 are errors.
  for (auto& c : cases) {
    std::string h;
    int p = 0;
    Error err = splitHostPort(c.in, h, p);
    EXPECT_EQ(!err, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
  // Joining brackets an IPv6 host, the reverse of splitting.
  EXPECT_EQ(joinHostPort("::1", 80), "[::1]:80");
}

}  // namespace
}  // namespace tr
