// The test portal's state file: how PortalStore's records are written and read.
#include "common/json.h"
#include "testbed/portal_store.h"

namespace tr::testbed {
namespace {

// A joined device is written with its secret hash, never the secret itself; a site without a
// device gets an explicit null.
json::Writer siteJSON(const Site& s) {
  json::Writer o = json::Writer::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["role"] = s.role;
  o["hostname"] = s.hostname;
  if (s.device) {
    const Device& d = *s.device;
    json::Writer dj = json::Writer::object();
    dj["secretHash"] = d.secretHash;
    dj["name"] = d.name;
    dj["os"] = d.os;
    dj["version"] = d.version;
    dj["ip"] = d.ip;
    dj["joinedAt"] = json::timeValue(d.joinedAt);
    o["device"] = dj;
  } else {
    o["device"] = nullptr;
  }
  return o;
}

// Reads the site's four fields, then the device object if the member is present; any failing read
// fails the site and with it the whole file.
Error readSite(const json::Value& o, Site& s) {
  for (Error e : {json::get(o, "id", s.id), json::get(o, "name", s.name), json::get(o, "role", s.role),
                  json::get(o, "hostname", s.hostname)})
    if (e) return e;
  const json::Value* d = json::member(o, "device");
  if (d == nullptr) return Error();
  if (Error e = json::expectObject(*d, "device")) return e;
  Device dev;
  for (Error e : {json::get(*d, "secretHash", dev.secretHash), json::get(*d, "name", dev.name),
                  json::get(*d, "os", dev.os), json::get(*d, "version", dev.version), json::get(*d, "ip", dev.ip),
                  json::get(*d, "joinedAt", dev.joinedAt)})
    if (e) return e;
  s.device = dev;
  return Error();
}

Error readCode(const json::Value& o, DeviceCode& c) {
  for (Error e : {json::get(o, "hash", c.hash), json::get(o, "siteId", c.siteId), json::get(o, "expires", c.expires),
                  json::get(o, "spent", c.spent)})
    if (e) return e;
  return Error();
}

// Sites and codes are read into Lists first and copied into the business afterwards. A business
// read without an ID or a network is refused, which makes decode, and so load(), fail.
Error readBusiness(const json::Value& o, Business& b) {
  List<Site> sites;
  List<DeviceCode> codes;
  for (Error e : {json::get(o, "id", b.id), json::get(o, "name", b.name), json::get(o, "network", b.network),
                  json::getList(o, "ports", b.ports), json::getList(o, "backupPaths", b.backupPaths),
                  json::getList(o, "sites", sites, readSite), json::getList(o, "codes", codes, readCode)})
    if (e) return e;
  b.sites.assign(sites.begin(), sites.end());
  b.codes.assign(codes.begin(), codes.end());
  b.ports.markFilled();
  b.backupPaths.markFilled();
  if (b.id.empty() || b.network.empty()) return Error("a business without an ID or a network");
  return Error();
}

}  // namespace

// Caller holds mu_. Writes format version 1, the site counter and each business with its codes as
// hashes only; liveness is not written. Output is indented by 2 and ends with a newline.
std::string PortalStore::encodeLocked() const {
  json::Writer list = json::Writer::array();
  for (const Business& b : businesses_) {
    json::Writer sites = json::Writer::array();
    for (const Site& s : b.sites) sites.push_back(siteJSON(s));
    json::Writer codes = json::Writer::array();
    for (const DeviceCode& c : b.codes) {
      json::Writer cj = json::Writer::object();
      cj["hash"] = c.hash;
      cj["siteId"] = c.siteId;
      cj["expires"] = json::timeValue(c.expires);
      cj["spent"] = c.spent;
      codes.push_back(cj);
    }
    json::Writer o = json::Writer::object();
    o["id"] = b.id;
    o["name"] = b.name;
    o["network"] = b.network;
    o["ports"] = json::listValue(b.ports);
    o["backupPaths"] = json::listValue(b.backupPaths);
    o["sites"] = sites;
    o["codes"] = codes;
    list.push_back(o);
  }
  json::Writer root = json::Writer::object();
  root["version"] = 1;
  root["nextSiteId"] = nextSiteId_;
  root["businesses"] = list;
  return json::dump(root, 2) + "\n";
}

// businesses_ and nextSiteId_ are replaced only after the whole text has been read, so a failure
// leaves memory as it was.
Error PortalStore::decode(const std::string& text) {
  auto v = json::parse(text);
  if (!v.ok()) return v.error();
  int64_t next = 1;
  List<Business> list;
  if (Error e = json::get(*v, "nextSiteId", next)) return e;
  if (Error e = json::getList(*v, "businesses", list, readBusiness)) return e;
  businesses_.assign(list.begin(), list.end());
  nextSiteId_ = next;
  // Never hand out a site number twice, even if the counter was lost.
  for (const Business& b : businesses_)
    for (const Site& s : b.sites) nextSiteId_ = std::max(nextSiteId_, s.id + 1);
  return Error();
}

}  // namespace tr::testbed
