/*
 * Converts a runner's status, one membership's view and the agent's whole status report to and
 * from JSON for the local API. The writers nest: a statusResponse writes each MemberView, which
 * writes its Config and its Status, and Status writes its forwards and checks through the records
 * helper. Empty optional fields are left out, while phase, lastHeartbeat and setupRunning are
 * always written. The readers mirror that nesting: each reads every field it knows into the
 * output, then returns the first error in field order.
 */
#include "agent/engine/status.h"

namespace tr::agent {
namespace {

// Writes each element through the toJSON overload for T, so the same helper serves lists of
// Forward and Check records.
template <class T>
json::Writer records(const List<T>& items) {
  return json::listValue(items, [](const T& one) { return toJSON(one); });
}

// Adapter with the shape that getList and getRecord take, picking the fromJSON overload for T.
template <class T>
Error readRecord(const json::Value& v, T& out) {
  return fromJSON(v, out);
}

// The heartbeat time is shown in the agent's local time; the zero time
// (no heartbeat yet) stays in UTC.
json::Writer localTime(const Time& t) { return json::timeValue(t.isZero() ? t : t.local()); }

}  // namespace

json::Writer toJSON(const Status& s) {
  json::Writer w = json::Writer::object();
  w["phase"] = s.Phase;
  if (!s.Message.empty()) w["message"] = s.Message;
  if (!s.IP.empty()) w["ip"] = s.IP;
  // Written only when known, with its own true or false value; an absent value leaves the key out
  // rather than reporting false.
  if (s.ServerReachable) w["serverReachable"] = *s.ServerReachable;
  w["lastHeartbeat"] = localTime(s.LastHeartbeat);
  if (!s.Forwards.empty()) w["forwards"] = records(s.Forwards);
  if (!s.Checks.empty()) w["checks"] = records(s.Checks);
  w["setupRunning"] = s.SetupRunning;
  return w;
}

json::Writer toJSON(const MemberView& v) {
  // Empty lists go out as null and backup paths never go out at all.
  Config c = v.config;
  if (c.Ports.empty()) c.Ports = List<int64_t>{};
  if (c.Machines.empty()) c.Machines = List<Machine>{};
  // Cleared on the local copy only: the view passed in keeps its backup paths.
  c.BackupPaths = List<std::string>{};
  json::Writer w = json::Writer::object();
  w["id"] = v.ID;
  w["businessId"] = v.BusinessID;
  w["businessName"] = v.BusinessName;
  w["siteName"] = v.SiteName;
  w["role"] = v.Role;
  w["hostname"] = v.Hostname;
  w["portalUrl"] = v.PortalURL;
  // JoinedAt always goes out in UTC, unlike lastHeartbeat, which is shown in local time.
  w["joinedAt"] = json::timeValue(v.JoinedAt.utc());
  w["config"] = toJSON(c);
  if (!v.LocalHost.empty()) w["localHost"] = v.LocalHost;
  if (!v.RDPAddress.empty()) w["rdpAddress"] = v.RDPAddress;
  w["paused"] = v.Paused;
  w["status"] = toJSON(v.status);
  return w;
}

json::Writer toJSON(const statusResponse& r) {
  json::Writer w = json::Writer::object();
  w["version"] = r.Version;
  w["os"] = r.OS;
  w["deviceName"] = r.DeviceName;
  w["defaultPortal"] = r.DefaultPortal;
  w["memberships"] = json::Writer::array();
  // Entries are appended to the array created above in the order of r.Memberships.
  for (const MemberView& v : r.Memberships) w["memberships"].push_back(toJSON(v));
  return w;
}

Error fromJSON(const json::Value& v, Status& out) {
  if (Error err = json::expectObject(v, "status")) return err;
  // All elements of the braced list are evaluated before the loop starts, so every field is read
  // and stored even when an earlier one fails; the loop then returns the first failure in this
  // order.
  for (Error err : {json::get(v, "phase", out.Phase), json::get(v, "message", out.Message), json::get(v, "ip", out.IP),
                    json::get(v, "serverReachable", out.ServerReachable),
                    json::get(v, "lastHeartbeat", out.LastHeartbeat),
                    json::getList(v, "forwards", out.Forwards, readRecord<Forward>),
                    json::getList(v, "checks", out.Checks, readRecord<Check>),
                    json::get(v, "setupRunning", out.SetupRunning)})
    if (err) return err;
  return Error();
}

Error fromJSON(const json::Value& v, MemberView& out) {
  if (Error err = json::expectObject(v, "membership")) return err;
  // config and status are nested objects, read through readRecord by the Config and Status
  // readers.
  for (Error err : {json::get(v, "id", out.ID), json::get(v, "businessId", out.BusinessID),
                    json::get(v, "businessName", out.BusinessName), json::get(v, "siteName", out.SiteName),
                    json::get(v, "role", out.Role), json::get(v, "hostname", out.Hostname),
                    json::get(v, "portalUrl", out.PortalURL), json::get(v, "joinedAt", out.JoinedAt),
                    json::getRecord(v, "config", out.config, readRecord<Config>),
                    json::get(v, "localHost", out.LocalHost), json::get(v, "rdpAddress", out.RDPAddress),
                    json::get(v, "paused", out.Paused), json::getRecord(v, "status", out.status, readRecord<Status>)})
    if (err) return err;
  return Error();
}

Error fromJSON(const json::Value& v, statusResponse& out) {
  if (Error err = json::expectObject(v, "status")) return err;
  for (Error err : {json::get(v, "version", out.Version), json::get(v, "os", out.OS),
                    json::get(v, "deviceName", out.DeviceName), json::get(v, "defaultPortal", out.DefaultPortal),
                    json::getList(v, "memberships", out.Memberships, readRecord<MemberView>)})
    if (err) return err;
  return Error();
}

}  // namespace tr::agent
