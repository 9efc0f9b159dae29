// The portal's admin interface: JSON routes behind "Authorization: Bearer
// <admin secret>", and the page that drives them.
#include <httplib.h>

#include <cstdlib>

#include "common/strings.h"
#include "testbed/admin_page.h"
#include "testbed/portal.h"
#include "testbed/portal_http.h"
#include "testbed/secrets.h"

namespace tr::testbed {
namespace {

// Device fields are written only when a device has joined, and liveness fields only when the store
// holds a heartbeat for the site; serverReachable is written only when the heartbeat carried it,
// and checks are copied by dumping and reparsing the stored value.
json::Writer siteAdminJSON(const Site& s, const std::optional<Liveness>& live) {
  json::Writer o = json::Writer::object();
  o["siteId"] = s.id;
  o["name"] = s.name;
  o["role"] = s.role;
  o["hostname"] = s.hostname;
  o["joined"] = s.device.has_value();
  if (s.device) {
    o["deviceName"] = s.device->name;
    o["os"] = s.device->os;
    o["version"] = s.device->version;
    o["ip"] = s.device->ip;
    o["joinedAt"] = json::timeValue(s.device->joinedAt);
  }
  if (live) {
    o["lastHeartbeat"] = json::timeValue(live->lastHeartbeat);
    o["paused"] = live->paused;
    if (live->serverReachable) o["serverReachable"] = *live->serverReachable;
    if (!live->checks.is_null()) o["checks"] = json::Writer::parse(live->checks.dump());
  }
  return o;
}

}  // namespace

// With no secret configured every admin request gets 403 whatever its header. Otherwise the header
// must start with "bearer " in any case and carry more after it; that rest, trimmed, is compared
// with secretEqual. On refusal the error response is already written, so callers only return.
bool Portal::adminAllowed(const httplib::Request& req, httplib::Response& res) {
  if (opts_.adminSecret.empty()) {
    sendError(res, 403, "the admin interface is off: no admin secret is set");
    return false;
  }
  std::string auth = req.get_header_value("Authorization");
  // "Bearer " with nothing after it has size 7 and gives an empty token.
  std::string token = auth.size() > 7 && equalFold(auth.substr(0, 7), "bearer ") ? trimSpace(auth.substr(7)) : "";
  if (!secretEqual(token, opts_.adminSecret)) {
    sendError(res, 401, "invalid admin secret");
    return false;
  }
  return true;
}

void Portal::adminRoutes() {
  srv_->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/admin"); });
  srv_->Get("/admin", [](const httplib::Request&, httplib::Response& res) {
    // The policy allows scripts only from the page's own origin, so the page's script is served
    // from /admin/admin.js below; inline style stays allowed.
    res.set_header("Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'");
    res.set_content(adminPageHTML(), "text/html; charset=utf-8");
  });
  srv_->Get("/admin/admin.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(adminPageJS(), "text/javascript; charset=utf-8");
  });
  // Every admin route checks the secret before anything else.
  auto guarded = [this](void (Portal::*fn)(const httplib::Request&, httplib::Response&)) {
    return [this, fn](const httplib::Request& req, httplib::Response& res) {
      if (adminAllowed(req, res)) (this->*fn)(req, res);
    };
  };
  srv_->Get("/admin/api/businesses", guarded(&Portal::adminList));
  srv_->Post("/admin/api/businesses", guarded(&Portal::adminCreate));
  // The regex group becomes req.matches[1], the business ID; [^/]+ keeps it to one path segment.
  srv_->Post(R"(/admin/api/businesses/([^/]+)/codes)", guarded(&Portal::adminCode));
  srv_->Post(R"(/admin/api/businesses/([^/]+)/config)", guarded(&Portal::adminConfig));
  // \d+ lets only digits reach adminRemove's strtoll.
  srv_->Post(R"(/admin/api/sites/(\d+)/remove)", guarded(&Portal::adminRemove));
}

void Portal::adminList(const httplib::Request&, httplib::Response& res) {
  json::Writer list = json::Writer::array();
  for (const Business& b : store_.businesses()) {
    json::Writer sites = json::Writer::array();
    // Each site's liveness is read under the store's lock separately from the businesses()
    // snapshot taken above.
    for (const Site& s : b.sites) sites.push_back(siteAdminJSON(s, store_.liveness(s.id)));
    json::Writer o = json::Writer::object();
    o["businessId"] = b.id;
    o["name"] = b.name;
    o["network"] = b.network;
    o["sites"] = sites;
    // Site 0 matches no site, so no machine is marked "you" in the admin view.
    o["config"] = store_.configJSON(b, 0);
    list.push_back(o);
  }
  json::Writer out = json::Writer::object();
  out["businesses"] = list;
  sendJSON(res, 200, out);
}

void Portal::adminCreate(const httplib::Request& req, httplib::Response& res) {
  auto body = jsonBody(req);
  if (!body.ok()) return sendError(res, body.error());
  std::string id, name;
  // A blank ID is accepted here; the store then generates a random one.
  if (Error e = badRequest(json::get(*body, "businessId", id))) return sendError(res, e);
  if (Error e = badRequest(json::get(*body, "name", name))) return sendError(res, e);
  auto b = store_.createBusiness(id, name);
  if (!b.ok()) return sendError(res, b.error());
  log(strprintf("business %s (%s) created", quote(b->name).c_str(), b->id.c_str()));
  json::Writer out = json::Writer::object();
  out["businessId"] = b->id;
  out["name"] = b->name;
  out["network"] = b->network;
  sendJSON(res, 200, out);
}

void Portal::adminCode(const httplib::Request& req, httplib::Response& res) {
  auto body = jsonBody(req);
  if (!body.ok()) return sendError(res, body.error());
  std::string siteName, role;
  int64_t siteId = 0;
  // siteId 0 asks for a new site built from siteName and role; a nonzero ID reissues a code for an
  // existing site that has no device.
  for (Error e : {json::get(*body, "siteName", siteName), json::get(*body, "role", role),
                  json::get(*body, "siteId", siteId)})
    if (e) return sendError(res, badRequest(e));
  // The business ID from the URL is passed as is; the store trims it and matches it without regard
  // to case.
  auto code = store_.issueCode(req.matches[1], siteName, role, siteId);
  if (!code.ok()) return sendError(res, code.error());
  log(strprintf("device code issued for site %lld of %s", static_cast<long long>(code->siteId),
                std::string(req.matches[1]).c_str()));
  json::Writer out = json::Writer::object();
  out["code"] = code->code;
  out["siteId"] = code->siteId;
  out["expires"] = json::timeValue(code->expires);
  sendJSON(res, 200, out);
}

void Portal::adminConfig(const httplib::Request& req, httplib::Response& res) {
  auto body = jsonBody(req);
  if (!body.ok()) return sendError(res, body.error());
  // A member that is absent leaves its optional empty, so the store keeps the current list; a
  // member that is present replaces the list, even with an empty one.
  std::optional<List<int64_t>> ports;
  std::optional<List<std::string>> paths;
  List<int64_t> p;
  List<std::string> bp;
  if (Error e = badRequest(json::getList(*body, "ports", p))) return sendError(res, e);
  if (Error e = badRequest(json::getList(*body, "backupPaths", bp))) return sendError(res, e);
  if (json::member(*body, "ports")) ports = p;
  if (json::member(*body, "backupPaths")) paths = bp;
  auto b = store_.setConfig(req.matches[1], ports, paths);
  if (!b.ok()) return sendError(res, b.error());
  log("settings of " + b->id + " changed");
  sendJSON(res, 200, store_.configJSON(*b, 0));
}

void Portal::adminRemove(const httplib::Request& req, httplib::Response& res) {
  // The route's regex ensures digits only; a number too large for int64 saturates in strtoll and
  // then finds no site, answering 404.
  int64_t siteId = std::strtoll(std::string(req.matches[1]).c_str(), nullptr, 10);
  if (Error e = store_.removeSite(siteId)) return sendError(res, e);
  log(strprintf("site %lld removed", static_cast<long long>(siteId)));
  sendJSON(res, 200, json::Writer::object());
}

}  // namespace tr::testbed
