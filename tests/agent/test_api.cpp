/*
 * Test helpers that let tests talk to the agent's local API and stand in for its surroundings.
 * rawExchange writes bytes straight to a loopback socket and parses the reply by hand, so a
 * request can break rules an HTTP client would enforce; rawRequest builds such a request line by
 * line. Capture backs a FILE* with a temporary file, and ScopedEnv sets an environment variable
 * and puts the old value back on destruction. APIRig starts an engine rig and serves the API on a
 * background thread. StubService answers only the status route through httplib. Both APIRig and
 * StubService point TESSAROUTE_API at their own port for as long as they live.
 */
#include "tests/agent/test_api.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/strings.h"

namespace tr::agent {

using namespace std::chrono_literals;

RawResponse rawExchange(int port, const std::string& text) {
  // The server may close before reading all we send.
  std::signal(SIGPIPE, SIG_IGN);
  RawResponse r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return r;
  // The 15-second receive timeout makes a server that never closes end the read loop with an error
  // instead of hanging the test.
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(fd, text.data() + off, text.size() - off, 0);
    if (n <= 0) break;  // the server may refuse before reading everything
    off += static_cast<size_t>(n);
  }
  std::string in;
  char buf[8192];
  // The loop reads until the server closes (recv gives 0) or the timeout or an error (recv gives
  // -1), then parses whatever arrived.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Headers end at the first blank line. Without one, or without a status line, status stays 0 to
  // mean no answer.
  auto end = in.find("\r\n\r\n");
  if (end == std::string::npos || !startsWith(in, "HTTP/1.")) return r;
  auto lines = split(in.substr(0, end), '\n');
  // The status code is the three characters after "HTTP/1.x ". For example, "HTTP/1.1 404 Not
  // Found" gives substr(9, 3) = "404".
  r.status = std::atoi(lines[0].substr(9, 3).c_str());
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    // Header names are lower-cased, and a repeated header keeps its last value.
    if (colon != std::string::npos) r.headers[toLower(trimSpace(lines[i].substr(0, colon)))] = trimSpace(lines[i].substr(colon + 1));
  }
  r.body = in.substr(end + 4);
  // The body is cut to Content-Length, so "5" keeps the first 5 bytes. Without that header,
  // everything up to the close is kept.
  if (auto cl = r.headers.find("content-length"); cl != r.headers.end()) {
    r.body = r.body.substr(0, static_cast<size_t>(std::atoll(cl->second.c_str())));
  }
  return r;
}

RawResponse rawRequest(int port, const std::string& method, const std::string& path, const std::string& host,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string text = method + " " + path + " HTTP/1.1\r\n";
  if (!host.empty()) text += "Host: " + host + "\r\n";
  for (auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  // Every non-GET request declares a length, even an empty POST gets "Content-Length: 0". A GET
  // declares one only when it carries a body.
  if (method != "GET" || !body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asking the server to close after replying is what tells rawExchange the answer is complete.
  text += "Connection: close\r\n\r\n" + body;
  return rawExchange(port, text);
}

Capture::Capture() : f_(std::tmpfile()) {}
Capture::~Capture() {
  if (f_ != nullptr) std::fclose(f_);
}
// The stream is flushed and rewound to read from the start.
std::string Capture::text() {
  std::fflush(f_);
  std::string out;
  std::rewind(f_);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
  // Seeking back to the end makes later writes append rather than overwrite what was read.
  std::fseek(f_, 0, SEEK_END);
  return out;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The previous value is remembered so the destructor can restore it, or unset the variable if
  // there was none.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  ::setenv(name_.c_str(), value.c_str(), 1);
}
ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

APIRig::APIRig(std::string t, APIOptions opts) : token(std::move(t)) {
  rig.start();
  // Only unset options are defaulted. Anything the caller supplied is kept.
  if (!opts.deviceName) opts.deviceName = [] { return std::string("test-mac"); };
  if (opts.version.empty()) opts.version = "9.9.9";
  if (opts.defaultPortal.empty()) opts.defaultPortal = rig.portal.url();
  server = newAPIServer(*rig.engine, token, opts);
  // listenAndServe blocks until the server stops, so it runs on its own thread. Port 0 picks a
  // free port, which is read only after waitListening.
  serving = std::thread([this] { served = server->listenAndServe("127.0.0.1:0"); });
  EXPECT_TRUE(server->waitListening(10s));
  port = server->port();
  env = std::make_unique<ScopedEnv>("TESSAROUTE_API", hostPort());
}

// shutdown must come first, because the thread's listenAndServe only returns once the server
// stops. Otherwise join would wait forever.
APIRig::~APIRig() {
  server->shutdown(5s);
  serving.join();
  server.reset();
}

struct StubService::impl {
  httplib::Server svr;
  std::thread thread;
  std::atomic<int> statusRequests{0};
  std::unique_ptr<ScopedEnv> env;
};

StubService::StubService(std::string statusBody) : p_(std::make_unique<impl>()) {
  p_->svr.Get("/api/status", [this, statusBody](const httplib::Request&, httplib::Response& res) {
    ++p_->statusRequests;
    res.set_content(statusBody, "application/json");
  });
  port_ = p_->svr.bind_to_any_port("127.0.0.1");
  p_->thread = std::thread([this] { p_->svr.listen_after_bind(); });
  while (!p_->svr.is_running()) std::this_thread::sleep_for(1ms);
  p_->env = std::make_unique<ScopedEnv>("TESSAROUTE_API", "127.0.0.1:" + std::to_string(port_));
}

StubService::~StubService() {
  // stop ends listen_after_bind, which lets the serving thread be joined.
  p_->svr.stop();
  p_->thread.join();
}

int StubService::statusRequests() const { return p_->statusRequests; }

std::string statusWithVersion(const std::string& version) {
  return R"({"version":")" + version + R"(","os":"macOS","deviceName":"mac","defaultPortal":"","memberships":[]})";
}

}  // namespace tr::agent
