/*
 * Implements the agent's portal calls by turning each request struct into a JSON object, posting
 * it with postJSON to an endpoint built from the portal base, and decoding the answer back into a
 * response struct. postJSON checks the URL first, then sends with an adjustable time limit shared
 * by all requests and a size cap. It turns any status of 300 or more into an error whose kind is
 * the status and whose message is the portal's own "error" text when it gives one. joinPortal also
 * rejects answers without a site ID, login server or auth key.
 */
#include "agent/portal.h"

#include <atomic>
#include <curl/curl.h>

#include "common/http_client.h"
#include "common/strings.h"
#include "common/version.h"

namespace tr::agent {
namespace {

// Overall limit per request: connecting, sending, waiting and reading.
std::atomic<int64_t> requestLimitMs{20000};
// Passed as maxBody on every request: 1 << 20 bytes, that is 1 MiB.
constexpr size_t kMaxAnswer = 1 << 20;

// Strips every trailing slash, so a base ending in "//" loses both and joining "/api/agent/join"
// never doubles it; an empty base yields the bare path.
std::string endpoint(const std::string& portal, const char* path) {
  std::string base = portal;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

// Refuses what the HTTP client could never send, before anything goes out.
Error checkURL(const std::string& url) {
  // Parses with libcurl's URL API and frees the handle at once; only the return code is kept.
  CURLU* u = curl_url();
  if (u == nullptr) return Error("parse " + quote(url) + ": out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error("parse " + quote(url) + ": " + curl_url_strerror(rc));
  return Error();
}

// Named wrappers let the list and record readers receive a single function rather than the
// overloaded fromJSON set.
Error readChecks(const json::Value& v, Check& out) { return fromJSON(v, out); }
Error readConfig(const json::Value& v, Config& out) { return fromJSON(v, out); }

}  // namespace

// Stored as an atomic millisecond count, so a change is seen by the next request on any thread.
void setPortalRequestLimit(std::chrono::milliseconds limit) { requestLimitMs = limit.count(); }

Error portalError(int status, const std::string& message) { return Error(message, status); }

// Statuses below 300 never match, even when kind() happens to equal them, and a null error never
// matches.
bool isPortalError(const Error& err, int status) { return err && status >= 300 && err.kind() == status; }

// ---- JSON ----

json::Writer toJSON(const joinRequest& r) {
  json::Writer w = json::Writer::object();
  w["businessId"] = r.BusinessID;
  w["code"] = r.Code;
  w["deviceName"] = r.DeviceName;
  w["os"] = r.OS;
  w["version"] = r.Version;
  return w;
}

json::Writer toJSON(const heartbeatRequest& r) {
  json::Writer w = json::Writer::object();
  w["siteId"] = r.SiteID;
  w["secret"] = r.Secret;
  w["ip"] = r.IP;
  w["version"] = r.Version;
  w["os"] = r.OS;
  w["online"] = r.Online;
  w["paused"] = r.Paused;
  // Optional fields are left out of the JSON entirely rather than sent as false, an empty list or
  // an empty string.
  if (r.ServerReachable) w["serverReachable"] = *r.ServerReachable;
  if (!r.Checks.empty()) w["checks"] = json::listValue(r.Checks, [](const Check& c) { return toJSON(c); });
  if (!r.ErrorText.empty()) w["error"] = r.ErrorText;
  return w;
}

json::Writer toJSON(const joinResponse& r) {
  json::Writer w = json::Writer::object();
  w["siteId"] = r.SiteID;
  w["siteName"] = r.SiteName;
  w["role"] = r.Role;
  w["hostname"] = r.Hostname;
  w["businessId"] = r.BusinessID;
  w["businessName"] = r.BusinessName;
  w["loginServer"] = r.LoginServer;
  w["authKey"] = r.AuthKey;
  w["agentSecret"] = r.AgentSecret;
  w["config"] = toJSON(r.config);
  return w;
}

json::Writer toJSON(const heartbeatResponse& r) {
  json::Writer w = json::Writer::object();
  w["config"] = toJSON(r.config);
  w["left"] = r.Left;
  return w;
}

Error fromJSON(const json::Value& v, joinRequest& out) {
  if (Error err = json::expectObject(v, "join request")) return err;
  // Every get in the braced list runs before the loop, left to right; the loop then returns the
  // first failure in that order.
  for (Error err : {json::get(v, "businessId", out.BusinessID), json::get(v, "code", out.Code),
                    json::get(v, "deviceName", out.DeviceName), json::get(v, "os", out.OS),
                    json::get(v, "version", out.Version)})
    if (err) return err;
  return Error();
}

Error fromJSON(const json::Value& v, heartbeatRequest& out) {
  if (Error err = json::expectObject(v, "heartbeat request")) return err;
  for (Error err : {json::get(v, "siteId", out.SiteID), json::get(v, "secret", out.Secret), json::get(v, "ip", out.IP),
                    json::get(v, "version", out.Version), json::get(v, "os", out.OS),
                    json::get(v, "online", out.Online), json::get(v, "paused", out.Paused),
                    json::get(v, "serverReachable", out.ServerReachable),
                    json::getList(v, "checks", out.Checks, readChecks), json::get(v, "error", out.ErrorText)})
    if (err) return err;
  return Error();
}

Error fromJSON(const json::Value& v, joinResponse& out) {
  if (Error err = json::expectObject(v, "join answer")) return err;
  for (Error err : {json::get(v, "siteId", out.SiteID), json::get(v, "siteName", out.SiteName),
                    json::get(v, "role", out.Role), json::get(v, "hostname", out.Hostname),
                    json::get(v, "businessId", out.BusinessID), json::get(v, "businessName", out.BusinessName),
                    json::get(v, "loginServer", out.LoginServer), json::get(v, "authKey", out.AuthKey),
                    json::get(v, "agentSecret", out.AgentSecret),
                    json::getRecord(v, "config", out.config, readConfig)})
    if (err) return err;
  return Error();
}

Error fromJSON(const json::Value& v, heartbeatResponse& out) {
  if (Error err = json::expectObject(v, "heartbeat answer")) return err;
  if (Error err = json::getRecord(v, "config", out.config, readConfig)) return err;
  return json::get(v, "left", out.Left);
}

// ---- requests ----

Error postJSON(const Context& ctx, const std::string& url, const json::Writer& body, json::Value* answer) {
  // A malformed URL fails here before any network traffic.
  if (Error err = checkURL(url)) return err;
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = json::dump(body);
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string("TessarouteAgent/") + kVersion}};
  // Read at each call, so setPortalRequestLimit affects every later request.
  req.timeout = std::chrono::milliseconds(requestLimitMs.load());
  req.maxBody = kMaxAnswer;
  auto resp = httpDo(ctx, req);
  // A request that gets no HTTP answer at all is reported with this prefix around the client's
  // error.
  if (!resp.ok()) return wrap(resp.error(), "can't reach the portal");

  // Any status below 300 is success; with no answer pointer the body is not parsed, so leave
  // accepts an empty or non-JSON body.
  if (resp->status < 300) {
    if (answer == nullptr) return Error();
    // A success body that is not JSON is still an error, even though the portal accepted the
    // request.
    auto parsed = json::parse(resp->body);
    if (!parsed.ok()) return parsed.error();
    *answer = std::move(*parsed);
    return Error();
  }
  std::string message;
  // The "error" text is used only when the body parses and that field reads cleanly; otherwise, or
  // when the text is empty, a 503 gives "portal answered 503".
  if (auto parsed = json::parse(resp->body); parsed.ok()) {
    std::string text;
    if (!json::get(*parsed, "error", text)) message = text;
  }
  if (message.empty()) message = strprintf("portal answered %d", resp->status);
  return portalError(resp->status, message);
}

Result<joinResponse> joinPortal(const Context& ctx, const std::string& portal, const joinRequest& req) {
  json::Value answer;
  if (Error err = postJSON(ctx, endpoint(portal, "/api/agent/join"), toJSON(req), &answer)) return err;
  joinResponse out;
  if (Error err = fromJSON(answer, out)) return err;
  // A zero site ID, an empty login server or an empty auth key is rejected even after decoding
  // succeeds; other fields may be empty.
  if (out.SiteID == 0 || out.LoginServer.empty() || out.AuthKey.empty())
    return Error("the portal's answer was incomplete");
  return out;
}

Result<heartbeatResponse> sendHeartbeat(const Context& ctx, const std::string& portal, const heartbeatRequest& req) {
  json::Value answer;
  if (Error err = postJSON(ctx, endpoint(portal, "/api/agent/heartbeat"), toJSON(req), &answer)) return err;
  heartbeatResponse out;
  if (Error err = fromJSON(answer, out)) return err;
  return out;
}

Error leavePortal(const Context& ctx, const std::string& portal, int64_t siteID, const std::string& secret) {
  json::Writer body = json::Writer::object();
  body["secret"] = secret;
  // Only the site ID and secret are sent, and no answer is decoded.
  body["siteId"] = siteID;
  return postJSON(ctx, endpoint(portal, "/api/agent/leave"), body, nullptr);
}

}  // namespace tr::agent
