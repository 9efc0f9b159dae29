/*
 * Serves the control routes and the relay on one HTTP front. Each JSON handler parses the body and
 * reads its members, turning any failure into a 400. It then calls the registry and answers with
 * JSON built from the result. The relay works on the same registry, and a logout also drops the
 * node's relay sessions. start() loads the saved state before the front accepts a single request.
 */
#include "testbed/coordinator.h"

#include "common/json.h"
#include "common/strings.h"
#include "testbed/secrets.h"

namespace tr::testbed {
namespace {

// The request's JSON object, or the 400 answer for a body that is not one.
Result<json::Value> body(const Request& req) {
  // A parse failure keeps the parser's message but always becomes a 400.
  auto v = json::parse(req.body);
  if (!v.ok()) return Error(v.error().message(), 400);
  if (!v->is_object()) return Error("the request body must be a JSON object", 400);
  return *v;
}

// Reads members; a member of the wrong type is the client's mistake.
template <class... Gets>
Error fields(Gets... results) {
  // Every json::get has already run as an argument; the first error in argument order wins and is
  // reported as 400 whatever its own kind.
  for (Error e : {results...})
    if (e) return Error(e.message(), 400);
  // An empty Error means all members were read.
  return Error();
}

json::Writer peerJSON(const PeerView& p) {
  json::Writer o = json::Writer::object();
  o["publicKey"] = p.publicKey;
  o["hostname"] = p.hostname;
  o["ipv4"] = p.ipv4;
  o["ipv6"] = p.ipv6;
  o["online"] = p.online;
  return o;
}

}  // namespace

// Members are built in declaration order, so registry_ exists before relay_, which takes it by
// reference. opts_ is moved in first, so the other initialisers read opts_ and not the moved-from
// opts.
Coordinator::Coordinator(CoordinatorOptions opts)
    : opts_(std::move(opts)),
      registry_(Registry::Options{opts_.stateDir, opts_.keyLifetime, opts_.clock}),
      relay_(registry_, Relay::Options{opts_.relayAcceptTimeout, opts_.log}),
      front_(HttpFront::Options{opts_.idleTimeout}) {
  // A path answers only the methods listed here; any other method gets a 405 from the front.
  front_.route("POST", "/privnet/v1/register", [this](const Request& r) { return registerNode(r); });
  front_.route("POST", "/privnet/v1/map", [this](const Request& r) { return map(r); });
  front_.route("POST", "/privnet/v1/logout", [this](const Request& r) { return logout(r); });
  front_.route("POST", "/privnet/v1/admin/keys", [this](const Request& r) { return adminKeys(r); });
  front_.route("GET", "/privnet/v1/relay", [this](const Request& r) { return relay_.handle(r); });
}

Coordinator::~Coordinator() { stop(); }

void Coordinator::log(const std::string& msg) const {
  if (opts_.log) opts_.log(msg);
}

Error Coordinator::start(const std::string& host, int port) {
  // Loading comes before listening, so no request can see an empty registry.
  if (Error e = registry_.load()) return wrap(e, "loading coordinator state");
  auto addr = front_.start(host, port);
  if (!addr.ok()) return addr.error();
  url_ = "http://" + *addr;
  return Error();
}

void Coordinator::stop() { front_.stop(); }

Response Coordinator::registerNode(const Request& req) {
  auto b = body(req);
  if (!b.ok()) return errorResponse(b.error());
  std::string authKey, publicKey, hostname;
  if (Error e = fields(json::get(*b, "authKey", authKey), json::get(*b, "publicKey", publicKey),
                       json::get(*b, "hostname", hostname)))
    return errorResponse(e);
  auto en = registry_.enrol(authKey, publicKey, hostname);
  if (!en.ok()) {
    log("refused a registration: " + en.error().message());
    return errorResponse(en.error());
  }
  log(strprintf("node %s registered as %s", quote(hostname).c_str(), en->ipv4.c_str()));
  json::Writer out = json::Writer::object();
  out["token"] = en->token;
  out["ipv4"] = en->ipv4;
  out["ipv6"] = en->ipv6;
  return jsonResponse(200, out);
}

Response Coordinator::map(const Request& req) {
  auto b = body(req);
  if (!b.ok()) return errorResponse(b.error());
  std::string token;
  int64_t version = 0;
  if (Error e = fields(json::get(*b, "token", token), json::get(*b, "version", version))) return errorResponse(e);
  // req.ctx is the front's cancellable context, so stop() can end a map request that the registry
  // holds for up to mapWait.
  auto m = registry_.map(req.ctx, token, version, opts_.mapWait);
  if (!m.ok()) return errorResponse(m.error());
  json::Writer peers = json::Writer::array();
  for (const PeerView& p : m->peers) peers.push_back(peerJSON(p));
  json::Writer out = json::Writer::object();
  out["version"] = m->version;
  out["self"] = peerJSON(m->self);
  out["peers"] = peers;
  return jsonResponse(200, out);
}

Response Coordinator::logout(const Request& req) {
  auto b = body(req);
  if (!b.ok()) return errorResponse(b.error());
  std::string token;
  if (Error e = fields(json::get(*b, "token", token))) return errorResponse(e);
  auto ref = registry_.logout(token);
  if (!ref.ok()) return errorResponse(ref.error());
  // The node's relay sessions are dropped only after the registry has accepted the logout.
  relay_.drop(*ref);
  log("a node of network " + ref->network + " logged out");
  return jsonResponse(200, json::Writer::object());
}

Response Coordinator::adminKeys(const Request& req) {
  // Checked before comparing, so an empty secret can never be matched by a missing bearer token.
  if (opts_.adminSecret.empty()) return errorResponse(403, "the admin route is off: no admin secret is set");
  if (!secretEqual(req.bearer(), opts_.adminSecret)) {
    log("refused an admin request: wrong or missing secret");
    return errorResponse(401, "invalid admin secret");
  }
  auto b = body(req);
  if (!b.ok()) return errorResponse(b.error());
  std::string network;
  if (Error e = fields(json::get(*b, "network", network))) return errorResponse(e);
  auto key = registry_.issueKey(network);
  if (!key.ok()) return errorResponse(key.error());
  log("issued a one-time key for network " + network);
  json::Writer out = json::Writer::object();
  out["authKey"] = *key;
  return jsonResponse(200, out);
}

}  // namespace tr::testbed
