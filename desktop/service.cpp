/*
 * Converts the agent's status records to and from JSON and fetches the status over HTTP. The
 * toJSON functions build the window's snapshot text with camelCase keys and leave out optional
 * fields that are empty. The fromJSON readers mirror them field by field and report the first
 * failing field. ServiceClient::serviceRequest sends each request to the agent and turns transport
 * failures, error statuses and the agent's JSON error text into one Error. fetchServiceStatus
 * decodes GET /api/status into a ServiceStatus through it.
 */
#include "desktop/service.h"

#include "common/http_client.h"
#include "common/strings.h"

namespace tr::desktop {

using json::Writer;

// Every Machine field is written, whatever its value.
json::Writer toJSON(const Machine& m) {
  Writer w = Writer::object();
  w["name"] = m.Name;
  w["role"] = m.Role;
  w["online"] = m.Online;
  w["ip"] = m.IP;
  w["os"] = m.OS;
  w["joined"] = m.Joined;
  w["paused"] = m.Paused;
  w["you"] = m.You;
  return w;
}

json::Writer toJSON(const Config& c) {
  Writer w = Writer::object();
  w["ports"] = json::listValue(c.Ports);
  w["serverAddress"] = c.ServerAddress;
  w["serverName"] = c.ServerName;
  w["serverOnline"] = c.ServerOnline;
  w["machines"] = json::listValue(c.Machines, [](const Machine& m) { return toJSON(m); });
  return w;
}

json::Writer toJSON(const Forward& f) {
  Writer w = Writer::object();
  w["listen"] = f.Listen;
  w["target"] = f.Target;
  return w;
}

json::Writer toJSON(const Check& c) {
  Writer w = Writer::object();
  w["name"] = c.Name;
  w["ok"] = c.OK;
  // An empty info leaves the key out instead of writing "".
  if (!c.Info.empty()) w["info"] = c.Info;
  return w;
}

json::Writer toJSON(const MemberStatus& s) {
  Writer w = Writer::object();
  w["phase"] = s.Phase;
  if (!s.Message.empty()) w["message"] = s.Message;
  if (!s.IP.empty()) w["ip"] = s.IP;
  // serverReachable is optional: the key is absent when the value is unset, so the window can tell
  // unknown apart from false.
  if (s.ServerReachable) w["serverReachable"] = *s.ServerReachable;
  // lastHeartbeat is always written, through timeValue, even when the other optional fields are
  // left out.
  w["lastHeartbeat"] = json::timeValue(s.LastHeartbeat);
  if (!s.Forwards.empty()) w["forwards"] = json::listValue(s.Forwards, [](const Forward& f) { return toJSON(f); });
  if (!s.Checks.empty()) w["checks"] = json::listValue(s.Checks, [](const Check& c) { return toJSON(c); });
  w["setupRunning"] = s.SetupRunning;
  return w;
}

json::Writer toJSON(const Membership& m) {
  Writer w = Writer::object();
  w["id"] = m.ID;
  w["businessId"] = m.BusinessID;
  w["businessName"] = m.BusinessName;
  w["siteName"] = m.SiteName;
  w["role"] = m.Role;
  w["hostname"] = m.Hostname;
  w["portalUrl"] = m.PortalURL;
  w["joinedAt"] = json::timeValue(m.JoinedAt);
  w["config"] = toJSON(m.config);
  // localHost and rdpAddress are left out when empty.
  if (!m.LocalHost.empty()) w["localHost"] = m.LocalHost;
  if (!m.RDPAddress.empty()) w["rdpAddress"] = m.RDPAddress;
  w["paused"] = m.Paused;
  w["status"] = toJSON(m.Status);
  return w;
}

json::Writer toJSON(const ServiceStatus& s) {
  Writer w = Writer::object();
  w["version"] = s.Version;
  w["os"] = s.OS;
  w["deviceName"] = s.DeviceName;
  w["defaultPortal"] = s.DefaultPortal;
  w["memberships"] = json::listValue(s.Memberships, [](const Membership& m) { return toJSON(m); });
  return w;
}

json::Writer toJSON(const Update& u) {
  Writer w = Writer::object();
  w["version"] = u.Version;
  w["url"] = u.URL;
  return w;
}

// The Bridge compares this text to decide whether to push, so the key set and the omissions of
// busy and update decide what counts as a change.
json::Writer toJSON(const Snapshot& s) {
  Writer w = Writer::object();
  w["appVersion"] = s.AppVersion;
  w["platform"] = s.Platform;
  w["serviceRunning"] = s.ServiceRunning;
  w["serviceVersion"] = s.ServiceVersion;
  w["serviceOutdated"] = s.ServiceOutdated;
  if (!s.Busy.empty()) w["busy"] = s.Busy;
  if (s.Service) w["service"] = toJSON(*s.Service);
  w["remoteClient"] = s.RemoteClient;
  if (s.update) w["update"] = toJSON(*s.update);
  return w;
}

namespace {

// Runs the readers in order and stops at the first error.
Error firstError(std::initializer_list<Error> errs) {
  // Every json::get in the braced list has already run before this is called, in list order. The
  // loop only picks the first failure, so later fields may already be filled in.
  for (const Error& e : errs)
    if (e) return e;
  return Error();
}

template <class T>
auto recordReader() {
  // Reader for list elements and nested records: anything that is not an object, such as a number
  // in the machines list, is refused before fromJSON runs.
  return [](const json::Value& v, T& out) {
    if (Error err = json::expectObject(v, "value")) return err;
    return fromJSON(v, out);
  };
}

}  // namespace

Error fromJSON(const json::Value& v, Machine& out) {
  return firstError({json::get(v, "name", out.Name), json::get(v, "role", out.Role),
                     json::get(v, "online", out.Online), json::get(v, "ip", out.IP),
                     json::get(v, "os", out.OS), json::get(v, "joined", out.Joined),
                     json::get(v, "paused", out.Paused), json::get(v, "you", out.You)});
}

Error fromJSON(const json::Value& v, Config& out) {
  return firstError({json::getList(v, "ports", out.Ports), json::get(v, "serverAddress", out.ServerAddress),
                     json::get(v, "serverName", out.ServerName), json::get(v, "serverOnline", out.ServerOnline),
                     json::getList(v, "machines", out.Machines, recordReader<Machine>())});
}

Error fromJSON(const json::Value& v, Forward& out) {
  return firstError({json::get(v, "listen", out.Listen), json::get(v, "target", out.Target)});
}

Error fromJSON(const json::Value& v, Check& out) {
  return firstError({json::get(v, "name", out.Name), json::get(v, "ok", out.OK), json::get(v, "info", out.Info)});
}

Error fromJSON(const json::Value& v, MemberStatus& out) {
  return firstError({json::get(v, "phase", out.Phase), json::get(v, "message", out.Message),
                     json::get(v, "ip", out.IP), json::get(v, "serverReachable", out.ServerReachable),
                     json::get(v, "lastHeartbeat", out.LastHeartbeat),
                     json::getList(v, "forwards", out.Forwards, recordReader<Forward>()),
                     json::getList(v, "checks", out.Checks, recordReader<Check>()),
                     json::get(v, "setupRunning", out.SetupRunning)});
}

Error fromJSON(const json::Value& v, Membership& out) {
  return firstError({json::get(v, "id", out.ID), json::get(v, "businessId", out.BusinessID),
                     json::get(v, "businessName", out.BusinessName), json::get(v, "siteName", out.SiteName),
                     json::get(v, "role", out.Role), json::get(v, "hostname", out.Hostname),
                     json::get(v, "portalUrl", out.PortalURL), json::get(v, "joinedAt", out.JoinedAt),
                     json::getRecord(v, "config", out.config, recordReader<Config>()),
                     json::get(v, "localHost", out.LocalHost), json::get(v, "rdpAddress", out.RDPAddress),
                     json::get(v, "paused", out.Paused),
                     json::getRecord(v, "status", out.Status, recordReader<MemberStatus>())});
}

Error fromJSON(const json::Value& v, ServiceStatus& out) {
  return firstError({json::get(v, "version", out.Version), json::get(v, "os", out.OS),
                     json::get(v, "deviceName", out.DeviceName), json::get(v, "defaultPortal", out.DefaultPortal),
                     json::getList(v, "memberships", out.Memberships, recordReader<Membership>())});
}

// The request URL is base_ plus path. A body is sent only when one is given. The decoder runs only
// on success, and a null decoder ignores the body.
Error ServiceClient::serviceRequest(std::string_view method, std::string_view path,
                                    const std::optional<json::Writer>& body, const Decoder& out) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  if (body) req.body = json::dump(*body);
  req.headers = {{"Content-Type", "application/json"}, {"X-Tessaroute", "1"}};
  req.timeout = timeout_;
  req.maxBody = kMaxBody;
  // The agent is on this machine: whatever kept the answer away, the cause
  // means nothing to the user beyond "not running".
  auto resp = httpDo(Context::background(), req);
  if (!resp.ok()) return Error(kServiceNotRunning);

  // Any status below 300 counts as success.
  if (resp->status < 300) return out ? out(resp->body) : Error();
  std::string message;
  if (auto v = json::parse(resp->body); v.ok() && v->is_object()) {
    // A non-string "error" field is discarded, so the fallback message below is used instead.
    if (json::get(*v, "error", message)) message.clear();
  }
  // Example: a 502 with a plain-text body becomes "the service answered 502". The status is also
  // kept on the Error.
  if (message.empty()) message = strprintf("the service answered %d", resp->status);
  return Error(message, resp->status);
}

Result<ServiceStatus> ServiceClient::fetchServiceStatus() const {
  ServiceStatus st;
  // into(st) decodes the response body into st; on any error, the partly filled st is dropped.
  if (Error err = serviceRequest("GET", "/api/status", std::nullopt, into(st))) return err;
  return st;
}

}  // namespace tr::desktop
