/*
 * Serves the portal's agent protocol and app update manifest on a cpp-httplib server that runs on
 * its own thread, with all state held in a PortalStore. The constructor trims both base URLs and
 * registers every route, so routes exist before start() loads the store, binds and waits for the
 * server loop to run. A join takes three steps: the store checks the code and names the network,
 * askKey gets a one-time key from the coordination server, and only then does the store spend the
 * code. Heartbeat and leave go to the store by site ID and device secret.
 */
#include "testbed/portal.h"

#include <httplib.h>

#include "common/http_client.h"
#include "common/net.h"
#include "common/strings.h"
#include "testbed/portal_http.h"

namespace tr::testbed {
namespace {

// Every json::get passed in has already run when the list is built, so all members are filled as
// far as possible; the first failing read is returned as a 400, and an empty Error means all
// succeeded.
template <class... Gets>
Error fields(Gets... results) {
  for (Error e : {results...})
    if (e) return badRequest(e);
  return Error();
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Portal::Portal(PortalOptions opts)
    : opts_(std::move(opts)),
      store_(PortalStore::Options{opts_.stateDir, opts_.clock, opts_.codeLifetime, opts_.onlineWindow}),
      srv_(std::make_unique<httplib::Server>()) {
  // Done in the constructor, before any handler can append paths to these URLs.
  opts_.coordinatorURL = trimSlashes(opts_.coordinatorURL);
  opts_.publicURL = trimSlashes(opts_.publicURL);
  routes();
  adminRoutes();
}

Portal::~Portal() { stop(); }

void Portal::log(const std::string& msg) const {
  if (opts_.log) opts_.log(msg);
}

Error Portal::start(const std::string& host, int port) {
  if (Error e = store_.load()) return wrap(e, "loading portal state");
  // Port 0 lets the library pick a free port and yields the one it chose; otherwise a successful
  // bind keeps the given port and a failed one gives -1 for the check below.
  int bound = port == 0 ? srv_->bind_to_any_port(host) : (srv_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) return errorf("listen tcp %s: can't bind", joinHostPort(host, port).c_str());
  url_ = "http://" + joinHostPort(host, bound);
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  // stop() is lost when it comes before the server loop has started.
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Error();
}

void Portal::stop() {
  // A portal that never started, or was already stopped, has no joinable thread, so the
  // destructor's call does nothing then.
  if (!thread_.joinable()) return;
  srv_->stop();
  thread_.join();
}

void Portal::routes() {
  // An exception thrown by any handler becomes a 500 with a fixed message; the exception's own
  // text never reaches the client.
  srv_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    sendError(res, 500, "internal error");
  });
  srv_->Post("/api/agent/join", [this](const httplib::Request& q, httplib::Response& r) { agentJoin(q, r); });
  srv_->Post("/api/agent/heartbeat", [this](const httplib::Request& q, httplib::Response& r) { agentHeartbeat(q, r); });
  srv_->Post("/api/agent/leave", [this](const httplib::Request& q, httplib::Response& r) { agentLeave(q, r); });
  srv_->Get("/api/app/latest", [this](const httplib::Request& q, httplib::Response& r) { appLatest(q, r); });
}

// Posts {"network": ...} with the coordinator secret as Bearer token and a 10-second timeout.
// Transport failures come back unchanged; the body is parsed only to pick out authKey and error,
// and members that are missing or unparsable leave them empty.
Result<std::string> Portal::askKey(const std::string& network) {
  json::Writer body = json::Writer::object();
  body["network"] = network;
  HttpRequest req;
  req.method = "POST";
  req.url = opts_.coordinatorURL + "/privnet/v1/admin/keys";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + opts_.coordinatorSecret}};
  req.body = json::dump(body);
  req.timeout = std::chrono::milliseconds(10000);
  auto res = httpDo(Context::background(), req);
  if (!res.ok()) return res.error();
  auto v = json::parse(res->body);
  std::string key, err;
  if (v.ok()) {
    (void)json::get(*v, "authKey", key);
    (void)json::get(*v, "error", err);
  }
  // A non-200 status wins even if the body holds a key; err is empty when the answer carried no
  // error member.
  if (res->status != 200) return errorf("the coordination server answered %d: %s", res->status, err.c_str());
  if (key.empty()) return Error("the coordination server's answer has no key");
  return key;
}

void Portal::agentJoin(const httplib::Request& req, httplib::Response& res) {
  auto b = jsonBody(req);
  if (!b.ok()) return sendError(res, b.error());
  std::string businessId, code, deviceName, os, version;
  // All five members are read before any check; a wrongly typed one answers 400.
  if (Error e = fields(json::get(*b, "businessId", businessId), json::get(*b, "code", code),
                       json::get(*b, "deviceName", deviceName), json::get(*b, "os", os),
                       json::get(*b, "version", version)))
    return sendError(res, e);
  // A blank ID or code is refused here, before the store or the coordination server is asked.
  if (trimSpace(businessId).empty() || trimSpace(code).empty()) {
    return sendError(res, 400, "a Business ID and a device code are required");
  }
  auto network = store_.checkCode(businessId, code);
  if (!network.ok()) return sendError(res, network.error());
  // The code is spent only once the network has a key for the device, so a
  // coordination server that is down costs the user nothing but a retry.
  auto key = askKey(*network);
  if (!key.ok()) {
    log("asking the coordination server for a key: " + key.error().message());
    return sendError(res, 502, "the business's private network can't be reached; try again later");
  }
  // The store checks the code again under its own lock, so a code spent by another join meanwhile
  // ends here with an error and the key just fetched is not handed out.
  auto j = store_.join(businessId, code, deviceName, os, version);
  if (!j.ok()) return sendError(res, j.error());
  log(strprintf("device %s joined %s as %s (%s)", quote(deviceName).c_str(), j->business.name.c_str(),
                j->site.name.c_str(), j->site.role.c_str()));
  json::Writer out = json::Writer::object();
  out["siteId"] = j->site.id;
  out["siteName"] = j->site.name;
  out["role"] = j->site.role;
  out["hostname"] = j->site.hostname;
  out["businessId"] = j->business.id;
  out["businessName"] = j->business.name;
  out["loginServer"] = opts_.coordinatorURL;
  out["authKey"] = *key;
  out["agentSecret"] = j->agentSecret;
  // The joining site's ID is passed so its own entry in the machine list is marked "you".
  out["config"] = store_.configJSON(j->business, j->site.id);
  sendJSON(res, 200, out);
}

void Portal::agentHeartbeat(const httplib::Request& req, httplib::Response& res) {
  auto b = jsonBody(req);
  if (!b.ok()) return sendError(res, b.error());
  int64_t siteId = 0;
  std::string secret;
  Heartbeat hb;
  if (Error e = fields(json::get(*b, "siteId", siteId), json::get(*b, "secret", secret), json::get(*b, "ip", hb.ip),
                       json::get(*b, "version", hb.version), json::get(*b, "os", hb.os),
                       json::get(*b, "online", hb.online), json::get(*b, "paused", hb.paused),
                       json::get(*b, "serverReachable", hb.serverReachable)))
    return sendError(res, e);
  // checks is optional; when present it must be an array and is kept as given.
  if (const json::Value* checks = json::member(*b, "checks")) {
    if (!checks->is_array()) return sendError(res, 400, "checks must be a list");
    hb.checks = *checks;
  }
  auto biz = store_.heartbeat(siteId, secret, hb);
  if (!biz.ok()) return sendError(res, biz.error());
  json::Writer out = json::Writer::object();
  out["config"] = store_.configJSON(*biz, siteId);
  // Always false here: a device that is no longer part of the business got the store's 410 above
  // instead.
  out["left"] = false;
  sendJSON(res, 200, out);
}

void Portal::agentLeave(const httplib::Request& req, httplib::Response& res) {
  auto b = jsonBody(req);
  if (!b.ok()) return sendError(res, b.error());
  int64_t siteId = 0;
  std::string secret;
  if (Error e = fields(json::get(*b, "secret", secret), json::get(*b, "siteId", siteId))) return sendError(res, e);
  if (Error e = store_.leave(siteId, secret)) return sendError(res, e);
  log(strprintf("the device of site %lld left", static_cast<long long>(siteId)));
  sendJSON(res, 200, json::Writer::object());
}

void Portal::appLatest(const httplib::Request& req, httplib::Response& res) {
  // Without publicURL the base is built from the request's Host header; download URLs follow the
  // pattern base/downloads/Tessaroute-<version>.msi or .dmg unless an explicit URL is set.
  std::string base = opts_.publicURL.empty() ? "http://" + req.get_header_value("Host") : opts_.publicURL;
  json::Writer out = json::Writer::object();
  out["version"] = opts_.appVersion;
  out["windows"] =
      opts_.windowsURL.empty() ? base + "/downloads/Tessaroute-" + opts_.appVersion + ".msi" : opts_.windowsURL;
  out["mac"] = opts_.macURL.empty() ? base + "/downloads/Tessaroute-" + opts_.appVersion + ".dmg" : opts_.macURL;
  sendJSON(res, 200, out);
}

}  // namespace tr::testbed
