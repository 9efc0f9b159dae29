/*
 * Talks to a control server in JSON over HTTP POST to register a node, fetch the network map and
 * log out. Each call builds its body with json::Writer and sends it through post, which turns
 * transport failures and unwanted statuses into errors before any answer is parsed. parseMap fills
 * a NetMap with the version, the node's own entry and each peer whose public key converts to a
 * key.
 */
#include "privnet/control_client.h"

#include "common/http_client.h"
#include "common/json.h"

namespace tr::privnet {
namespace {

// The braced list runs every read before the loop checks any of them, so fields after a failing
// one may still have been filled when the error is returned.
Error readNode(const json::Value& v, MapNode& n) {
  if (Error err = json::expectObject(v, "node")) return err;
  for (Error err : {json::get(v, "publicKey", n.publicKey), json::get(v, "hostname", n.hostname),
                    json::get(v, "ipv4", n.ipv4), json::get(v, "ipv6", n.ipv6), json::get(v, "online", n.online)})
    if (err) return err;
  return Error();
}

}  // namespace

ControlClient::ControlClient(std::string baseURL) : base_(std::move(baseURL)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Result<std::string> ControlClient::post(const Context& ctx, const std::string& path, const std::string& body,
                                        std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.method = "POST";
  req.url = base_ + path;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = timeout;
  // A redirect could carry the token's body elsewhere: the server's own
  // address is the only one spoken to.
  req.followRedirects = false;
  auto res = httpDo(ctx, req);
  if (!res.ok()) return res.error();
  // A status of 400 or more becomes an error carrying the server's "error" text when the body is a
  // JSON object that has one, and "HTTP status N" otherwise; the status is kept in the error.
  if (res->status >= 400) {
    std::string msg;
    auto doc = json::parse(res->body);
    if (doc.ok() && doc->is_object()) (void)json::get(*doc, "error", msg);
    if (msg.empty()) msg = "HTTP status " + std::to_string(res->status);
    return Error(msg, res->status);
  }
  // Below 400, anything other than 200 is refused too, such as a 204 or a redirect that was not
  // followed.
  if (res->status != 200) return Error("unexpected HTTP status " + std::to_string(res->status), res->status);
  return std::move(res->body);
}

Result<Registration> ControlClient::registerNode(const Context& ctx, const std::string& authKey,
                                                 const std::string& publicKey, const std::string& hostname) {
  json::Writer w = json::Writer::object();
  w["authKey"] = authKey;
  w["publicKey"] = publicKey;
  w["hostname"] = hostname;
  auto body = post(ctx, "/privnet/v1/register", json::dump(w), requestTimeout);
  if (!body.ok()) return body.error();
  auto doc = json::parse(*body);
  if (!doc.ok()) return wrap(doc.error(), "register answer");
  Registration r;
  for (Error err : {json::expectObject(*doc, "register answer"), json::get(*doc, "token", r.token),
                    json::get(*doc, "ipv4", r.ipv4), json::get(*doc, "ipv6", r.ipv6)})
    if (err) return wrap(err, "register answer");
  // Even when every read succeeded, an empty token or ipv4 is refused; ipv6 may stay empty.
  if (r.token.empty() || r.ipv4.empty()) return Error("register answer: token or address missing");
  return r;
}

Result<NetMap> parseMap(const std::string& body) {
  auto doc = json::parse(body);
  if (!doc.ok()) return wrap(doc.error(), "map answer");
  if (Error err = json::expectObject(*doc, "map")) return wrap(err, "map answer");
  NetMap m;
  if (Error err = json::get(*doc, "version", m.version)) return wrap(err, "map answer");
  if (Error err = json::getRecord(*doc, "self", m.self, readNode)) return wrap(err, "map answer");
  const json::Value* peers = json::member(*doc, "peers");
  // A missing peers member leaves the peer list empty, but one that is present must be an array.
  if (peers != nullptr) {
    if (!peers->is_array()) return Error("map answer: peers is not a list");
    for (const json::Value& p : *peers) {
      MapNode n;
      if (Error err = readNode(p, n)) return wrap(err, "map answer");
      auto key = keyFromText(n.publicKey);
      if (!key.ok()) continue;  // not a key this node could ever link with
      n.key = *key;
      m.peers.push_back(std::move(n));
    }
  }
  return m;
}

Result<NetMap> ControlClient::map(const Context& ctx, const std::string& token, int64_t seen) {
  json::Writer w = json::Writer::object();
  w["token"] = token;
  w["version"] = seen;
  auto body = post(ctx, "/privnet/v1/map", json::dump(w), mapTimeout);
  if (!body.ok()) return body.error();
  return parseMap(*body);
}

Error ControlClient::logout(const Context& ctx, const std::string& token) {
  json::Writer w = json::Writer::object();
  w["token"] = token;
  auto body = post(ctx, "/privnet/v1/logout", json::dump(w), requestTimeout);
  return body.ok() ? Error() : body.error();
}

}  // namespace tr::privnet
