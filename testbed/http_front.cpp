/*
 * Serves HTTP/1.0 and 1.1 on one listener. An accept thread starts a task for each client, and a
 * reaper thread closes clients idle longer than idleTimeout. Each task reads a request, dispatches
 * it by exact path and then method, writes the response and loops while keep-alive allows. A
 * handler can set takeover to keep the raw connection. mu_ guards the live client set shared by
 * the three threads, and idleSince is 0 while a request is being handled. stop() cancels, joins
 * both threads, closes live connections and waits for the tasks.
 */
#include "testbed/http_front.h"

#include <algorithm>
#include <cstdlib>

#include "common/strings.h"

namespace tr::testbed {
namespace {

// The steady clock is used so wall-clock changes do not shorten or stretch idle times.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes not listed still get a valid status line, with the reason "Status".
    default: return "Status";
  }
}

// Parses the request line and the headers (the head without its final blank line).
Error parseHead(const std::string& head, Request& req, bool& http10) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Runs at least once, so lines[0] always exists. Example: "GET / HTTP/1.1\r\nHost: x" gives two
  // lines.
  while (start <= head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  // A single-space split: a double space makes an empty or extra part and is refused.
  std::vector<std::string> parts = split(lines[0], ' ');
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[1][0] != '/') {
    return Error("malformed request line", 400);
  }
  if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") return Error("unsupported HTTP version", 400);
  http10 = parts[2] == "HTTP/1.0";
  req.method = parts[0];
  // The query string is dropped, so routes match on the path alone.
  req.path = parts[1].substr(0, parts[1].find('?'));
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    size_t colon = lines[i].find(':');
    // Duplicate headers are all kept in order; header() returns the first.
    if (colon == std::string::npos || colon == 0) return Error("malformed header line", 400);
    req.headers.emplace_back(lines[i].substr(0, colon), trimSpace(lines[i].substr(colon + 1)));
  }
  return Error();
}

// Reads until the blank line that ends a request head. Gives "" for a
// connection closed before a new request began.
Result<std::string> readHead(Conn& conn, std::string& buf, size_t maxHead) {
  char chunk[16384];
  for (;;) {
    // Bytes left over from the previous request are searched before anything more is read.
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      return head;
    }
    // Checked only after a failed search, so buf may pass maxHead by up to one chunk before the
    // 431.
    if (buf.size() > maxHead) return Error("request head too large", 431);
    auto n = conn.read(chunk, sizeof chunk);
    if (!n.ok()) return n.error();
    if (*n == 0) {
      if (buf.empty()) return std::string();
      return Error("connection closed inside a request", 400);
    }
    buf.append(chunk, *n);
  }
}

Error readBody(Conn& conn, std::string& buf, size_t length, std::string& body) {
  char chunk[16384];
  // Part or all of the body may already be in buf; bytes past length stay there for the next
  // request.
  while (buf.size() < length) {
    auto n = conn.read(chunk, sizeof chunk);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error("connection closed inside a request body", 400);
    buf.append(chunk, *n);
  }
  body = buf.substr(0, length);
  buf.erase(0, length);
  return Error();
}

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

std::string Request::bearer() const {
  std::string auth = header("Authorization");
  // The scheme match ignores case. Example: "bearer  abc" gives "abc" after trimming, and "Basic
  // x" gives "".
  if (auth.size() < 7 || !equalFold(auth.substr(0, 7), "bearer ")) return "";
  return trimSpace(auth.substr(7));
}

Response jsonResponse(int status, const json::Writer& body) {
  Response res;
  res.status = status;
  // The trailing newline lets the body be printed as a line.
  res.body = json::dump(body) + "\n";
  return res;
}

Response errorResponse(int status, const std::string& message) {
  json::Writer body = json::Writer::object();
  body["error"] = message;
  return jsonResponse(status, body);
}

Response errorResponse(const Error& err) {
  // Example: an error of kind 409 keeps 409; any kind outside 400 to 599 becomes 500.
  int status = err.kind() >= 400 && err.kind() <= 599 ? err.kind() : 500;
  return errorResponse(status, err.message());
}

std::string responseHead(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = strprintf("HTTP/1.1 %d %s\r\n", status, reason(status));
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  return out + "\r\n";
}

std::string closingResponse(const Response& res) {
  return responseHead(res.status, {{"Content-Type", res.contentType},
                                   {"Content-Length", std::to_string(res.body.size())},
                                   {"Connection", "close"}}) +
         res.body;
}

HttpFront::HttpFront() : HttpFront(Options{}) {}
// Every request context comes from ctx_, so cancelling it in stop() reaches all handlers.
HttpFront::HttpFront(Options opts) : opts_(opts), ctx_(Context::withCancel(Context::background())) {}
HttpFront::~HttpFront() { stop(); }

void HttpFront::route(const std::string& method, const std::string& path, Handler h) {
  // Re-registering a path and method replaces the handler. routes_ is read by client tasks without
  // a lock, so routes belong before start().
  routes_[path][method] = std::move(h);
}

Result<std::string> HttpFront::start(const std::string& host, int port) {
  auto l = listenTCP(host, port);
  if (!l.ok()) return l.error();
  listener_ = *l;
  address_ = listener_->address();
  started_ = true;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  reapThread_ = std::thread([this] { reapLoop(); });
  return address_;
}

// Order matters. Cancelling ends waits and sleeps. Closing the listener makes accept fail, so both
// threads can be joined. Only then are live connections closed under mu_, which unblocks reads in
// serve. Finally it waits for every client task.
void HttpFront::stop() {
  if (!started_) return;
  started_ = false;
  ctx_.cancel();
  listener_->close();
  acceptThread_.join();
  reapThread_.join();
  listener_.reset();  // closes the socket: new clients are refused rather than left waiting
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    for (const auto& c : live_) c->conn->close();
  }
  clients_.wait();
}

void HttpFront::acceptLoop() {
  for (;;) {
    auto c = listener_->accept();
    if (!c.ok()) {
      // A closed listener or a cancelled context ends the loop; any other error is retried.
      if (c.error().is(kClosed) || ctx_.done()) return;
      ctx_.sleep(std::chrono::milliseconds(50));  // e.g. out of descriptors: try again shortly
      continue;
    }
    auto client = std::make_shared<Client>();
    client->conn = *c;
    client->idleSince = steadyMs();
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopping_) {
        client->conn->close();
        continue;
      }
      live_.insert(client);
    }
    // The task closes its connection and removes itself from live_, so stop() and the reaper see
    // only open clients.
    clients_.go([this, client] {
      serve(client);
      client->conn->close();
      std::lock_guard<std::mutex> g(mu_);
      live_.erase(client);
    });
  }
}

// Closes connections that have waited too long for their next request; a
// busy one (a long poll, a relay session) is never cut.
void HttpFront::reapLoop() {
  // Example: a 60000 ms timeout gives 15000 ms, clamped to 500 ms; a 20 ms timeout gives 5 ms,
  // raised to 10 ms.
  auto every = std::clamp<std::chrono::milliseconds>(opts_.idleTimeout / 4, std::chrono::milliseconds(10),
                                                     std::chrono::milliseconds(500));
  while (ctx_.sleep(every)) {
    int64_t now = steadyMs();
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& c : live_) {
      int64_t since = c->idleSince.load();
      // Zero marks a client whose handler is at work. Closing the connection makes serve's pending
      // read fail, which ends that client.
      if (since != 0 && now - since > opts_.idleTimeout.count()) c->conn->close();
    }
  }
}

HttpFront::ReadOutcome HttpFront::readRequest(Conn& conn, std::string& buf, Request& req, Response& refusal,
                                              bool& closeAfter) {
  auto head = readHead(conn, buf, opts_.maxHead);
  if (!head.ok()) {
    // Only errors with an HTTP status get a bare status line; read failures are dropped silently.
    if (head.error().kind() >= 400) (void)conn.write(responseHead(head.error().kind(), {{"Connection", "close"}}));
    return ReadOutcome::kDrop;
  }
  // An empty head with nothing buffered means a close between requests or a bare blank line.
  if (head->empty() && buf.empty()) return ReadOutcome::kDrop;  // closed between requests
  bool http10 = false;
  // Every refusal closes the connection, since an unread body would otherwise be parsed as the
  // next request.
  closeAfter = true;
  if (Error err = parseHead(*head, req, http10)) {
    refusal = errorResponse(err);
    return ReadOutcome::kRefused;
  }
  std::string cl = req.header("Content-Length");
  char* end = nullptr;
  unsigned long long length = cl.empty() ? 0 : std::strtoull(cl.c_str(), &end, 10);
  if (!req.header("Transfer-Encoding").empty()) {
    refusal = errorResponse(411, "a request body needs a Content-Length");
    return ReadOutcome::kRefused;
  }
  // Example: "12abc" stops at 'a' and is refused.
  if (!cl.empty() && (end == cl.c_str() || *end != '\0')) {
    refusal = errorResponse(400, "malformed Content-Length");
    return ReadOutcome::kRefused;
  }
  if (length > opts_.maxBody) {
    refusal = errorResponse(413, "request body too large");
    return ReadOutcome::kRefused;
  }
  if (length > 0 && equalFold(req.header("Expect"), "100-continue")) {
    // A 100 Continue is sent only for a non-empty body; if it cannot be written, the connection is
    // dropped.
    if (conn.write(responseHead(100, {}))) return ReadOutcome::kDrop;
  }
  if (readBody(conn, buf, length, req.body)) return ReadOutcome::kDrop;
  // A refused upgrade ends the connection too: the client may already have
  // sent bytes of the protocol it asked for.
  closeAfter = http10 || equalFold(req.header("Connection"), "close") || !req.header("Upgrade").empty();
  return ReadOutcome::kRequest;
}

void HttpFront::serve(const std::shared_ptr<Client>& client) {
  Conn& conn = *client->conn;
  std::string buf;
  for (;;) {
    Request req;
    req.ctx = ctx_;
    Response res;
    bool closeAfter = true;
    // A client that is slow to send its request counts as idle; a handler
    // at work (a long poll, a relay session) never does.
    client->idleSince = steadyMs();
    // idleSince is nonzero only while the next request is being read, which is the only time the
    // reaper may cut this client.
    ReadOutcome got = readRequest(conn, buf, req, res, closeAfter);
    client->idleSince = 0;
    if (got == ReadOutcome::kDrop) return;
    if (got == ReadOutcome::kRequest) res = dispatch(req);
    if (res.takeover) {
      // The handler gets the shared connection and any bytes already read past the request. When
      // it returns, the task closes the connection.
      res.takeover(client->conn, std::move(buf));
      return;
    }
    std::vector<std::pair<std::string, std::string>> hdrs = {
        {"Content-Type", res.contentType}, {"Content-Length", std::to_string(res.body.size())}};
    if (closeAfter) hdrs.emplace_back("Connection", "close");
    if (conn.write(responseHead(res.status, hdrs) + res.body)) return;
    // Keep-alive continues with the bytes left in buf.
    if (closeAfter) return;
  }
}

Response HttpFront::dispatch(const Request& req) {
  // An unknown path gives 404; a known path with another method gives 405.
  auto p = routes_.find(req.path);
  if (p == routes_.end()) return errorResponse(404, "not found");
  auto m = p->second.find(req.method);
  if (m == p->second.end()) return errorResponse(405, "method not allowed");
  // A throwing handler becomes a 500 response instead of escaping the client's task.
  try {
    return m->second(req);
  } catch (const std::exception& e) {
    return errorResponse(500, std::string("internal error: ") + e.what());
  } catch (...) {
    return errorResponse(500, "internal error");
  }
}

}  // namespace tr::testbed
