/*
 * Runs the HTTP front end on loopback with one POST route that echoes the method, the path without
 * its query, the X-Name header and the body. The tests talk to it in raw bytes to check
 * keep-alive, 100-continue, refusal codes for malformed requests, the idle timeout and stopping
 * with a connection open.
 */
#include "testbed/http_front.h"

#include <gtest/gtest.h>

#include "tests/testbed/test_util.h"

namespace tr::testbed {
namespace {

using namespace std::chrono_literals;

struct Front {
  explicit Front(HttpFront::Options o = {}) : srv(o) {
    srv.route("POST", "/echo", [](const Request& r) {
      Response res;
      res.contentType = "text/plain";
      // The header is looked up as "x-NAME" while requests send "X-Name", so the lookup ignores
      // case.
      res.body = r.method + " " + r.path + " " + r.header("x-NAME") + " " + r.body;
      return res;
    });
    auto a = srv.start("127.0.0.1", 0);
    EXPECT_TRUE(a.ok());
    std::string host;
    EXPECT_FALSE(splitHostPort(*a, host, port));
  }
  std::shared_ptr<Conn> connect() {
    auto c = dialTCP(Context::background(), "127.0.0.1", port);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  HttpFront srv;
  int port = 0;
};

std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nX-Name: n\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

TEST(HttpFront, KeepsTheConnectionForRequestsInARow) {
  Front f;
  auto c = f.connect();
  // Two requests in one write: the second must not be lost with the first's body.
  ASSERT_FALSE(c->write(post("/echo?q=1", "one") + post("/echo", "two", "Expect: 100-continue\r\n")));
  // The query string is dropped from the path, and the body "POST /echo n one" is 16 bytes,
  // matching Content-Length.
  std::string first = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n\r\nPOST /echo n one";
  EXPECT_EQ(readN(*c, first.size()), first);
  // The second request's Expect header draws an interim 100 Continue, 25 bytes long, before its
  // final answer.
  EXPECT_EQ(readN(*c, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  std::string second = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 16\r\n\r\nPOST /echo n two";
  EXPECT_EQ(readN(*c, second.size()), second);
}

TEST(HttpFront, RefusesBadRequests) {
  Front f;
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {post("/nowhere", "", "Connection: close\r\n"), "404"},
      {"GET /echo HTTP/1.0\r\n\r\n", "405"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "413"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "411"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "400"},
      {"nonsense\r\n\r\n", "400"},
      {post("/echo", "", "Connection: close\r\n"), "200"},
  };
  for (const Case& k : cases) {
    auto c = f.connect();
    ASSERT_FALSE(c->write(k.request));
    std::string answer = readAll(*c);  // a refusal of a malformed request ends the connection
    // Characters 9 to 11 are the status code that follows "HTTP/1.1 ". The well-formed requests,
    // the 404 and the 200, ask for Connection: close so that readAll reaches the end of the
    // stream.
    EXPECT_EQ(answer.substr(9, 3), k.status) << k.request;
  }
  auto c = f.connect();  // a head without end, too large to be one
  // No blank line ever arrives, so the size of the head alone decides the answer, 431.
  ASSERT_FALSE(c->write("GET /" + std::string(100000, 'a')));
  EXPECT_EQ(readAll(*c).substr(9, 3), "431");
}

TEST(HttpFront, ClosesIdleConnectionsAndStopsWithOpenOnes) {
  HttpFront::Options o;
  o.idleTimeout = 100ms;
  Front f(o);
  auto idle = f.connect();
  auto t0 = std::chrono::steady_clock::now();
  // An idle connection is closed with nothing sent, no sooner than the 100 ms timeout.
  EXPECT_EQ(readAll(*idle), "");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

  auto open = f.connect();
  ASSERT_FALSE(open->write("POST /echo HTTP/1.1\r\n"));  // half a request
  // Stopping the server must close the half-sent request's connection without an answer.
  f.srv.stop();
  EXPECT_EQ(readAll(*open), "");
}

}  // namespace
}  // namespace tr::testbed
