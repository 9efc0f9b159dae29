/*
 * Implements the testbed helpers: JSON calls over real HTTP, a hand-written relay upgrade request,
 * and readers over a raw connection. call turns every outcome, including a transport failure, into
 * an Answer. relayRequest leaves the connection in `out` positioned just after the response head,
 * so readLine, readN and readAll then see only relayed bytes.
 */
#include "tests/testbed/test_util.h"

#include <thread>

#include "common/fs.h"
#include "common/http_client.h"
#include "common/strings.h"

namespace tr::testbed {

TempDir::TempDir() {
  auto d = makeTempDir("testbed-test-");
  // If the directory can't be made, path falls back to a fixed path rather than staying empty.
  path = d.ok() ? *d : "/nonexistent";
}

TempDir::~TempDir() { (void)removeAll(path); }

std::string Answer::error() const {
  std::string e;
  (void)json::get(body, "error", e);
  return e;
}

Answer call(const std::string& method, const std::string& url, const std::string& body, const std::string& bearer) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = body;
  req.timeout = std::chrono::milliseconds(30000);
  req.headers = {{"Content-Type", "application/json"}};
  if (!bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + bearer);
  Answer a;
  auto res = httpDo(Context::background(), req);
  // On transport failure the status stays 0 and text holds the error message.
  if (!res.ok()) {
    a.text = res.error().message();
    return a;
  }
  a.status = res->status;
  a.text = res->body;
  auto v = json::parse(res->body);
  // A body that isn't JSON leaves body null; text still keeps the raw reply.
  if (v.ok()) a.body = *v;
  return a;
}

Answer post(const std::string& url, const json::Writer& body, const std::string& bearer) {
  return call("POST", url, json::dump(body), bearer);
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // The deadline is checked only after pred fails, so pred runs at least once even with a zero
    // limit.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// For n=1 this gives 42 'B's then "b=", 44 characters; n and n+26 give the same key.
std::string testKey(int n) { return std::string(42, static_cast<char>('A' + n % 26)) + strprintf("%c=", 'a' + n % 26); }

int relayRequest(const std::string& baseURL, const std::string& token, const std::string& role,
                 const std::string& headerName, const std::string& headerValue, std::shared_ptr<Conn>& out,
                 const std::string& extra, std::string* head) {
  std::string hp = baseURL.substr(std::string("http://").size());
  std::string host;
  int port = 0;
  if (splitHostPort(hp, host, port)) return -1;
  auto c = dialTCP(Context::background(), host, port);
  if (!c.ok()) return -1;
  out = *c;
  std::string req = "GET /privnet/v1/relay HTTP/1.1\r\nHost: " + hp +
                    "\r\nConnection: Upgrade\r\nUpgrade: privnet-relay\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (!role.empty()) req += "Privnet-Role: " + role + "\r\n";
  if (!headerName.empty()) req += headerName + ": " + headerValue + "\r\n";
  // `extra` goes out in the same write as the head, right behind the blank line.
  req += "\r\n" + extra;
  if (out->write(req)) return -1;
  std::string h;
  char ch;
  // One byte at a time, so reading stops exactly at the blank line and leaves relayed bytes
  // unread.
  while (!endsWith(h, "\r\n\r\n")) {
    auto n = out->read(&ch, 1);
    if (!n.ok() || *n == 0) return -1;
    h += ch;
  }
  if (head) *head = h;
  // The status sits at characters 9 to 11 of "HTTP/1.1 101 ...", giving 101.
  return std::atoi(h.substr(9, 3).c_str());
}

std::string readLine(Conn& c) {
  std::string line;
  char ch;
  for (;;) {
    auto n = c.read(&ch, 1);
    if (!n.ok() || *n == 0 || ch == '\n') return line;
    line += ch;
  }
}

std::string readN(Conn& c, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // Each read asks only for what is still missing, so bytes past n stay on the connection.
    auto r = c.read(buf, std::min(sizeof buf, n - out.size()));
    if (!r.ok() || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

std::string readAll(Conn& c) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto r = c.read(buf, sizeof buf);
    // A read error ends the loop just like end of stream, and is not reported.
    if (!r.ok() || *r == 0) return out;
    out.append(buf, *r);
  }
}

}  // namespace tr::testbed
