/*
 * Runs a local httplib server on a free port for each test and checks the HTTP client against it.
 * A redirect must keep the method, body and headers, and a body is cut off at maxBody with a
 * truncated flag. A cancel must end a request the server never answers, and transport failures
 * must come back as errors with a readable message.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace tr {
namespace {

using namespace std::chrono_literals;

struct Server {
  httplib::Server srv;
  int port = 0;
  std::thread th;
  void start() {
    // Binding first tells the test its port. start then waits until the server runs, so requests
    // don't race the listener.
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
  ~Server() {
    // stop must come before join, or the listening thread would never return.
    srv.stop();
    if (th.joinable()) th.join();
  }
};

TEST(HttpClient, PostFollowsRedirectAndSendsHeaders) {
  Server s;
  // Status 307 keeps the method and the body, so the POST arrives at /new intact.
  s.srv.Post("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 307); });
  s.srv.Post("/new", [](const httplib::Request& req, httplib::Response& res) {
    // Echoes User-Agent and the body, so the test can see that both survived the redirect.
    res.set_content(req.get_header_value("User-Agent") + "|" + req.body, "application/json");
  });
  s.start();
  HttpRequest req{.method = "POST", .url = s.url("/old"), .headers = {{"User-Agent", "T/1"}}, .body = "{}"};
  auto r = httpDo(Context::background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "T/1|{}");
  // Response header names are looked up in lower case.
  EXPECT_EQ(r->headers["content-type"], "application/json");
}

TEST(HttpClient, ReadsAtMostMaxBody) {
  Server s;
  s.srv.Get("/big", [](const httplib::Request&, httplib::Response& res) {
    // A 3 MiB body against a 1 MiB limit: exactly 1 << 20 bytes come back, flagged truncated
    // rather than failing.
    res.set_content(std::string(3 << 20, 'x'), "text/plain");
  });
  s.start();
  auto r = httpDo(Context::background(), HttpRequest{.url = s.url("/big"), .maxBody = 1 << 20});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body.size(), 1u << 20);
  EXPECT_TRUE(r->truncated);
}

TEST(HttpClient, CancelEndsAHangingRequestAtOnce) {
  Server s;
  std::atomic<bool> release{false};
  s.srv.Get("/hang", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content("late", "text/plain");
  });
  s.start();
  Context ctx = Context::withCancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = httpDo(ctx, HttpRequest{.url = s.url("/hang")});
  // Cancel comes at about 50ms. Finishing well under 900ms shows the request ended on the cancel,
  // not on the server or a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kCanceled));
  // Lets the handler return, so the server can stop in its destructor.
  release = true;
  t.join();
}

TEST(HttpClient, TransportFailuresAreErrors) {
  // Nothing listens on port 1 on loopback. The message names the method in title case and quotes
  // the URL.
  auto r = httpDo(Context::background(), HttpRequest{.method = "POST", .url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Post \"http://127.0.0.1:1/x\": connection refused");
  // A 1ms timeout must fail as well.
  auto t = httpDo(Context::background(), HttpRequest{.url = "http://127.0.0.1:1/x", .timeout = 1ms});
  EXPECT_FALSE(t.ok());
}

}  // namespace
}  // namespace tr
