#include "agent/api.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent/peer_watch.h"
#include "agent/platform.h"
#include "common/context.h"
#include "common/json.h"
#include "common/net.h"
#include "common/strings.h"
#include "common/tasks.h"
#include "common/version.h"

namespace tr::agent {
namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr size_t kJoinBodyLimit = 16384;
constexpr size_t kBodyLimit = 4096;
constexpr time_t kHeaderReadSeconds = 10;
constexpr time_t kIdleSeconds = 2;

const char* kNeedAdmin = "Only an administrator of this device can do that.";
const char* kBadRequest = "bad request";
const char* kGreeting = "Tessaroute is running. Open the Tessaroute app to see this device's connections.\n";

// Splits "host:port" as text; "[v6]:port" loses its brackets. Anything
// without a port, or with a colon too many, gives empty parts.
void splitHostPortText(const std::string& hp, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return;
  std::string h = hp.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos || h.find(']') != std::string::npos) {
    return;
  }
  host = h;
  port = hp.substr(colon + 1);
}

void sendJSON(Response& res, int status, const json::Writer& v) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(json::dump(v) + "\n", "application/json");
}

void sendError(Response& res, int status, const std::string& message) {
  json::Writer v = json::Writer::object();
  v["error"] = message;
  sendJSON(res, status, v);
}

void sendOK(Response& res) {
  json::Writer v = json::Writer::object();
  v["ok"] = true;
  sendJSON(res, 200, v);
}

void sendText(Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text, "text/plain; charset=utf-8");
}

// Reads at most limit bytes of the body; false when it is longer or the
// read failed. Counting here (not by Content-Length) also bounds chunked
// and compressed bodies.
bool readBody(const httplib::ContentReader& reader, size_t limit, std::string& out) {
  bool tooLong = false;
  bool ok = reader([&](const char* data, size_t n) {
    if (out.size() + n > limit) {
      tooLong = true;
      return false;
    }
    out.append(data, n);
    return true;
  });
  return ok && !tooLong;
}

// Reads the body as one JSON object (null counts as an empty one).
Result<json::Value> readJSONBody(const httplib::ContentReader& reader, size_t limit) {
  std::string body;
  if (!readBody(reader, limit, body)) return Error(kBadRequest);
  Result<json::Value> v = json::parse(body);
  if (!v.ok()) return v.error();
  if (Error err = json::expectObject(*v, "request")) return err;
  return v;
}

// The allowed method of a known path; empty for paths we do not serve.
std::string routeMethod(const std::string& path) {
  if (path == "/" || path == "/api/status") return "GET";
  if (path == "/api/join" || path == "/api/leave" || path == "/api/pause" || path == "/api/setup") return "POST";
  return "";
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

bool hostAllowed(const std::string& hostHeader, const std::string& apiPort) {
  std::string host, port;
  splitHostPortText(hostHeader, host, port);
  if (host != "127.0.0.1" && host != "localhost") return false;
  return !port.empty() && port == apiPort;
}

bool tokenMatches(const std::string& authorization, const std::string& token) {
  if (token.empty()) return false;
  std::string given = startsWith(authorization, "Bearer ") ? authorization.substr(7) : authorization;
  if (given.size() != token.size()) return false;
  // Every byte is looked at, so the time taken does not tell where they differ.
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ token[i]);
  return diff == 0;
}

struct APIServer::impl {
  Engine& engine;
  const std::string token;
  APIOptions opts;
  httplib::Server svr;
  Context base = Context::withCancel(Context::background());  // ends running requests at shutdown

  std::mutex mu;
  std::condition_variable cv;
  std::string guardPort;  // guarded by mu; set before listening
  int boundPort = 0;      // guarded by mu
  bool closing = false;   // guarded by mu
  bool listening = false; // guarded by mu: listen_after_bind was (or is about to be) called
  bool finished = false;  // guarded by mu: listenAndServe has returned or will not listen

  impl(Engine& e, std::string t, APIOptions o) : engine(e), token(std::move(t)), opts(std::move(o)) {}

  std::string apiPort() {
    std::lock_guard<std::mutex> g(mu);
    return guardPort;
  }

  void setup();
  HandlerResponse guard(const Request& req, Response& res);
  void status(Response& res);
  void join(const Request& req, Response& res, const httplib::ContentReader& reader);
  void leave(const Request& req, Response& res, const httplib::ContentReader& reader);
  void pause(Response& res, const httplib::ContentReader& reader);
  void rerunSetup(Response& res, const httplib::ContentReader& reader);
  void finish();
};

// One task per connection, all joined when the server stops: a join may
// hold its request for 30 seconds and must not hold up the status polls.
class connectionTasks : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { tasks_.go(std::move(fn)); }
  void shutdown() override { tasks_.wait(); }

 private:
  TaskGroup tasks_;
};

HandlerResponse APIServer::impl::guard(const Request& req, Response& res) {
  bool ok = req.get_header_value_count("Host") == 1 && hostAllowed(req.get_header_value("Host"), apiPort());
  if (ok && req.method != "GET") ok = req.get_header_value_count("X-Tessaroute") == 1 && req.get_header_value("X-Tessaroute") == "1";
  if (!ok) {
    sendText(res, 403, "forbidden\n");
    return HandlerResponse::Handled;
  }
  std::string allowed = routeMethod(req.path);
  bool matches = req.method == allowed || (allowed == "GET" && req.method == "HEAD");
  if (!allowed.empty() && !matches) {
    res.set_header("Allow", allowed == "GET" ? "GET, HEAD" : allowed);
    sendText(res, 405, "Method Not Allowed\n");
    return HandlerResponse::Handled;
  }
  return HandlerResponse::Unhandled;
}

void APIServer::impl::status(Response& res) {
  statusResponse r;
  r.Version = opts.version.empty() ? kVersion : opts.version;
  r.OS = "macOS";
  r.DeviceName = opts.deviceName ? opts.deviceName() : systemPlatform().deviceName();
  r.DefaultPortal = opts.defaultPortal.empty() ? kDefaultPortal : opts.defaultPortal;
  r.Memberships = List<MemberView>(engine.Snapshot());
  sendJSON(res, 200, toJSON(r));
}

void APIServer::impl::join(const Request& req, Response& res, const httplib::ContentReader& reader) {
  // The body is read even for a refusal, so that a kept-alive connection
  // stays usable for the next request.
  Result<json::Value> body = readJSONBody(reader, kJoinBodyLimit);
  if (!tokenMatches(req.get_header_value("Authorization"), token)) return sendError(res, 401, kNeedAdmin);
  std::string portal, business, code, deviceName;
  if (!body.ok() || json::get(*body, "portal", portal) || json::get(*body, "businessId", business) ||
      json::get(*body, "code", code) || json::get(*body, "deviceName", deviceName)) {
    return sendError(res, 400, kBadRequest);
  }
  if (portal.empty()) portal = opts.defaultPortal.empty() ? kDefaultPortal : opts.defaultPortal;
  if (trimSpace(business).empty() || trimSpace(code).empty()) {
    return sendError(res, 400, "Enter the Business ID and the device code.");
  }
  // 30 seconds from now, ended early when the client goes away.
  Context ctx = Context::withTimeout(base, opts.actionTimeout);
  Result<MemberView> view = [&] {
    peerWatch gone(ctx, req.local_port, req.remote_port);
    return engine.Join(ctx, portal, business, code, deviceName);
  }();
  ctx.cancel();
  if (!view.ok()) return sendError(res, 400, view.error().message());
  json::Writer v = json::Writer::object();
  v["membership"] = toJSON(*view);
  v["ok"] = true;
  sendJSON(res, 200, v);
}

void APIServer::impl::leave(const Request& req, Response& res, const httplib::ContentReader& reader) {
  Result<json::Value> body = readJSONBody(reader, kBodyLimit);
  if (!tokenMatches(req.get_header_value("Authorization"), token)) return sendError(res, 401, kNeedAdmin);
  std::string id;
  if (!body.ok() || json::get(*body, "id", id) || id.empty()) return sendError(res, 400, kBadRequest);
  Context ctx = Context::withTimeout(base, opts.actionTimeout);
  Error err = [&] {
    peerWatch gone(ctx, req.local_port, req.remote_port);
    return engine.Leave(ctx, id);
  }();
  ctx.cancel();
  if (err) return sendError(res, 400, err.message());
  sendOK(res);
}

void APIServer::impl::pause(Response& res, const httplib::ContentReader& reader) {
  Result<json::Value> body = readJSONBody(reader, kBodyLimit);
  std::string id;
  bool paused = false;  // a missing member switches the membership on
  if (!body.ok() || json::get(*body, "id", id) || json::get(*body, "paused", paused) || id.empty()) {
    return sendError(res, 400, kBadRequest);
  }
  if (Error err = engine.SetPaused(id, paused)) return sendError(res, 400, err.message());
  sendOK(res);
}

void APIServer::impl::rerunSetup(Response& res, const httplib::ContentReader& reader) {
  // Any body will do: without a readable id every membership is checked.
  std::string id;
  Result<json::Value> body = readJSONBody(reader, kBodyLimit);
  if (body.ok() && json::get(*body, "id", id)) id.clear();
  engine.RerunSetup(id);
  sendOK(res);
}

void APIServer::impl::setup() {
  svr.new_task_queue = [] { return new connectionTasks(); };
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which
  // would let a second agent bind the same port and share the requests.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  svr.set_read_timeout(kHeaderReadSeconds, 0);
  // Idle connections are only noticed at shutdown when their wait ends:
  // keep it short so that a shutdown is not held up by them.
  svr.set_keep_alive_timeout(kIdleSeconds);
  svr.set_write_timeout(60, 0);
  svr.set_pre_routing_handler([this](const Request& req, Response& res) { return guard(req, res); });
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty()) return HandlerResponse::Unhandled;
    switch (res.status) {
      case 404: sendText(res, 404, "404 page not found\n"); break;
      case 400: sendText(res, 400, "400 Bad Request\n"); break;
      default: sendText(res, res.status, std::to_string(res.status) + "\n"); break;
    }
    return HandlerResponse::Handled;
  }));

  svr.Get("/", [](const Request&, Response& res) { sendText(res, 200, kGreeting); });
  svr.Get("/api/status", [this](const Request&, Response& res) { status(res); });
  svr.Post("/api/join", [this](const Request& req, Response& res, const httplib::ContentReader& r) { join(req, res, r); });
  svr.Post("/api/leave", [this](const Request& req, Response& res, const httplib::ContentReader& r) { leave(req, res, r); });
  svr.Post("/api/pause", [this](const Request&, Response& res, const httplib::ContentReader& r) { pause(res, r); });
  svr.Post("/api/setup", [this](const Request&, Response& res, const httplib::ContentReader& r) { rerunSetup(res, r); });
}

void APIServer::impl::finish() {
  std::lock_guard<std::mutex> g(mu);
  finished = true;
  cv.notify_all();
}

APIServer::APIServer(Engine& engine, std::string token, APIOptions opts)
    : p_(std::make_unique<impl>(engine, std::move(token), std::move(opts))) {
  p_->setup();
}

APIServer::~APIServer() {
  shutdown(std::chrono::milliseconds(0));
  // The server must outlive its accept loop; with every deadline ended the
  // running requests finish promptly.
  std::unique_lock<std::mutex> lk(p_->mu);
  p_->cv.wait(lk, [&] { return p_->finished || !p_->listening; });
}

Error APIServer::listenAndServe(const std::string& addr) {
  std::string host, portText;
  splitHostPortText(addr, host, portText);
  int port = 0;
  std::string checkHost;
  if (Error err = splitHostPort(addr, checkHost, port)) {
    p_->finish();
    return errorf("listen tcp %s: %s", addr.c_str(), err.message().c_str());
  }
  // The API is for this device alone: an address without a host means the
  // loopback interface, and no other interface is ever served.
  if (host.empty()) host = "127.0.0.1";
  if (!isLoopbackHost(host)) {
    p_->finish();
    return errorf("listen tcp %s: not a loopback address", addr.c_str());
  }
  {
    std::lock_guard<std::mutex> g(p_->mu);
    if (p_->closing) {
      p_->finished = true;
      p_->cv.notify_all();
      return Error("http: Server closed", kClosed);
    }
  }
  errno = 0;
  bool bound = port == 0 ? (port = p_->svr.bind_to_any_port(host)) > 0 : p_->svr.bind_to_port(host, port);
  if (!bound) {
    int e = errno;
    p_->finish();
    return errorf("listen tcp %s: %s", addr.c_str(), e != 0 ? std::strerror(e) : "cannot listen");
  }
  {
    std::lock_guard<std::mutex> g(p_->mu);
    p_->guardPort = portText == "0" ? std::to_string(port) : portText;
    p_->boundPort = port;
    if (p_->closing) {
      p_->finished = true;
      p_->cv.notify_all();
      return Error("http: Server closed", kClosed);
    }
    p_->listening = true;
    p_->cv.notify_all();
  }
  bool ok = p_->svr.listen_after_bind();
  bool closing;
  {
    std::lock_guard<std::mutex> g(p_->mu);
    closing = p_->closing;
    p_->finished = true;
    p_->cv.notify_all();
  }
  if (closing) return Error("http: Server closed", kClosed);
  return ok ? Error() : errorf("serving %s failed", addr.c_str());
}

bool APIServer::waitListening(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  {
    std::unique_lock<std::mutex> lk(p_->mu);
    if (!p_->cv.wait_until(lk, until, [&] { return p_->listening || p_->finished; })) return false;
    if (p_->finished) return false;
  }
  // listen_after_bind has been called; it is accepting once is_running().
  while (!p_->svr.is_running()) {
    {
      std::lock_guard<std::mutex> g(p_->mu);
      if (p_->finished) return false;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void APIServer::shutdown(std::chrono::milliseconds grace) {
  auto until = std::chrono::steady_clock::now() + grace;
  bool listening;
  {
    std::lock_guard<std::mutex> g(p_->mu);
    p_->closing = true;
    listening = p_->listening && !p_->finished;
  }
  if (listening) {
    // stop() is lost when it comes before the accept loop has started.
    while (!p_->svr.is_running()) {
      {
        std::lock_guard<std::mutex> g(p_->mu);
        if (p_->finished) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p_->svr.stop();
  }
  // The accept loop ends once every connection's task has ended.
  std::unique_lock<std::mutex> lk(p_->mu);
  if (!p_->cv.wait_until(lk, until, [&] { return p_->finished || !p_->listening; })) {
    lk.unlock();
    p_->base.cancel();  // past the grace: requests still running end now
  }
}

int APIServer::port() const {
  std::lock_guard<std::mutex> g(p_->mu);
  return p_->boundPort;
}

std::unique_ptr<APIServer> newAPIServer(Engine& engine, const std::string& token, APIOptions opts) {
  return std::make_unique<APIServer>(engine, token, std::move(opts));
}

}  // namespace tr::agent
