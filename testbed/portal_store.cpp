/*
 * Keeps the portal's businesses, sites, device codes and device liveness in memory under one
 * mutex, and persists all but liveness to portal.json in the state directory. load() runs first;
 * on first use it creates the directory and writes an empty state. Each change copies businesses_
 * beforehand and commits through commitLocked, which writes the file and puts the copy back if the
 * write fails, so memory never runs ahead of disk. Codes and device secrets are kept only as
 * SHA-256 hex digests; heartbeat liveness lives only in live_ and is lost on restart.
 */
#include "testbed/portal_store.h"

#include <algorithm>
#include <cctype>

#include "common/fs.h"
#include "common/strings.h"
#include "testbed/secrets.h"

namespace tr::testbed {
namespace {

// Codes are kept this long past their expiry so a spent code still answers "already used";
// issueCode prunes older ones.
constexpr std::chrono::hours kCodeRetention{30 * 24};  // spent codes answer "already used" this long

// Adds whole seconds and keeps the nanoseconds of t.
Time plus(const Time& t, std::chrono::seconds d) { return Time::fromUnix(t.unixSeconds() + d.count(), t.nanoseconds()); }

// Codes are compared as people type them: any case, dashes and spaces ignored.
std::string normalCode(const std::string& code) {
  std::string out;
  for (unsigned char c : code)
    if (c != '-' && !std::isspace(c)) out += static_cast<char>(std::toupper(c));
  return out;
}

// A host name from a site name: lower-case letters, digits and single dashes.
std::string slug(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c)) {
      out += static_cast<char>(std::tolower(c));
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > 50) out.resize(50);
  return out.empty() ? "device" : out;
}

bool validBusinessId(const std::string& id) {
  if (id.size() < 2 || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Returned alike for an unknown site, a site without a device and a wrong secret.
const Error kGone("this device is no longer part of the business", 410);

}  // namespace

PortalStore::PortalStore(Options opts) : opts_(std::move(opts)), path_(joinPath(opts_.stateDir, "portal.json")) {}

// A missing file is created from the empty state; any other read error is returned, and a file
// that can't be decoded is reported with its path.
Error PortalStore::load() {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = mkdirAll(opts_.stateDir, 0700)) return e;
  auto text = readFile(path_);
  if (!text.ok()) return text.error().is(kNotExist) ? saveLocked() : text.error();
  if (Error e = decode(*text)) return wrap(e, "reading " + path_);
  return Error();
}

Error PortalStore::saveLocked() { return writeFileAtomic(path_, encodeLocked(), 0600); }

// before and nextBefore are copies taken before the change; if the write fails they replace memory
// and the error is returned as 500.
Error PortalStore::commitLocked(std::vector<Business> before, int64_t nextBefore) {
  if (Error e = saveLocked()) {
    businesses_ = std::move(before);
    nextSiteId_ = nextBefore;
    return Error("saving state: " + e.message(), 500);
  }
  return Error();
}

Business* PortalStore::findBusinessLocked(const std::string& id) {
  for (Business& b : businesses_)
    if (equalFold(b.id, trimSpace(id))) return &b;
  return nullptr;
}

PortalStore::Lookup PortalStore::findSiteLocked(int64_t siteId) {
  for (Business& b : businesses_)
    for (Site& s : b.sites)
      if (s.id == siteId) return Lookup{&b, &s};
  return Lookup{};
}

bool PortalStore::onlineLocked(const Site& s) const {
  auto it = live_.find(s.id);
  if (!s.device || it == live_.end() || !it->second.online) return false;
  // Online needs a device, a heartbeat record with online set, and that heartbeat within the
  // window: a heartbeat at 10:00:00 with a 90-second window counts until 10:01:30 inclusive.
  return !(plus(it->second.lastHeartbeat, opts_.onlineWindow) < opts_.clock->now());
}

Result<Business> PortalStore::createBusiness(const std::string& rawId, const std::string& rawName) {
  std::string id = trimSpace(rawId), name = trimSpace(rawName);
  if (id.empty()) {
    // Random values are drawn before the lock is taken; failing to draw one is a 500.
    auto gen = randomCode();
    if (!gen.ok()) return Error(gen.error().message(), 500);
    id = *gen;
  }
  if (!validBusinessId(id)) {
    return Error("a Business ID has 2 to 64 letters, digits, dots, dashes or underscores", 400);
  }
  if (name.empty()) return Error("a business needs a name", 400);
  auto suffix = randomHex(4);
  if (!suffix.ok()) return Error(suffix.error().message(), 500);
  std::lock_guard<std::mutex> g(mu_);
  if (findBusinessLocked(id)) return Error("a business with that ID already exists", 409);
  auto before = businesses_;
  Business b;
  b.id = id;
  b.name = name;
  // Example: ID "Acme.Co" gives a network "acme-co-" followed by the random suffix.
  b.network = slug(id) + "-" + *suffix;  // apart from any other portal's business of the same ID
  // A new business starts with port 3389 and no backup paths.
  b.ports = List<int64_t>{3389};
  b.backupPaths.markFilled();
  businesses_.push_back(b);
  if (Error e = commitLocked(std::move(before), nextSiteId_)) return e;
  return b;
}

Result<IssuedCode> PortalStore::issueCode(const std::string& businessId, const std::string& siteName,
                                          const std::string& role, int64_t siteId) {
  auto code = randomCode();
  if (!code.ok()) return Error(code.error().message(), 500);
  std::lock_guard<std::mutex> g(mu_);
  Business* b = findBusinessLocked(businessId);
  if (!b) return Error("unknown business", 404);
  auto before = businesses_;
  int64_t nextBefore = nextSiteId_;
  Time now = opts_.clock->now();
  Site* site = nullptr;
  // An existing site may get a new code only when it belongs to this business and has no device.
  if (siteId != 0) {
    for (Site& s : b->sites)
      if (s.id == siteId) site = &s;
    if (!site) return Error("unknown site", 404);
    if (site->device) return Error("that site already has a device; remove it first", 409);
  } else {
    // A business can have at most one server site; branches are unlimited.
    if (role != "server" && role != "branch") return Error("the role must be server or branch", 400);
    if (trimSpace(siteName).empty()) return Error("a site needs a name", 400);
    for (const Site& s : b->sites) {
      if (role == "server" && s.role == "server") return Error("this business already has a main server", 409);
    }
    Site s;
    // The counter advances here; on a failed save nextBefore restores it.
    s.id = nextSiteId_++;
    s.name = trimSpace(siteName);
    s.role = role;
    s.hostname = slug(s.name);
    // Example: a new site "Office" beside one already named "office" numbered 5 becomes
    // "office-5".
    for (const Site& o : b->sites)
      if (o.hostname == s.hostname) s.hostname += "-" + std::to_string(s.id);
    b->sites.push_back(s);
    site = &b->sites.back();
  }
  // Drops codes more than 30 days past their expiry before adding the new one.
  std::erase_if(b->codes, [&](const DeviceCode& c) { return plus(c.expires, kCodeRetention) < now; });
  // Only the digest of the normalized code is stored; the plain code leaves once, in IssuedCode.
  DeviceCode dc{sha256Hex(normalCode(*code)), site->id, plus(now, opts_.codeLifetime), false};
  b->codes.push_back(dc);
  IssuedCode out{*code, site->id, dc.expires};
  if (Error e = commitLocked(std::move(before), nextBefore)) return e;
  return out;
}

Result<Business> PortalStore::setConfig(const std::string& businessId, const std::optional<List<int64_t>>& ports,
                                        const std::optional<List<std::string>>& backupPaths) {
  // Ports are checked before the lock: 0 or 70000 answer 400 and nothing changes.
  if (ports) {
    for (int64_t p : *ports)
      if (p < 1 || p > 65535) return Error(strprintf("port %lld is not a TCP port", static_cast<long long>(p)), 400);
  }
  std::lock_guard<std::mutex> g(mu_);
  Business* b = findBusinessLocked(businessId);
  if (!b) return Error("unknown business", 404);
  auto before = businesses_;
  if (ports) {
    b->ports = *ports;
    b->ports.markFilled();
  }
  if (backupPaths) {
    b->backupPaths = *backupPaths;
    b->backupPaths.markFilled();
  }
  Business out = *b;
  if (Error e = commitLocked(std::move(before), nextSiteId_)) return e;
  return out;
}

Error PortalStore::removeSite(int64_t siteId) {
  std::lock_guard<std::mutex> g(mu_);
  Lookup l = findSiteLocked(siteId);
  if (!l.site) return Error("unknown site", 404);
  auto before = businesses_;
  // The site's codes and liveness go with it, so codes issued for it stop working.
  std::erase_if(l.business->codes, [&](const DeviceCode& c) { return c.siteId == siteId; });
  std::erase_if(l.business->sites, [&](const Site& s) { return s.id == siteId; });
  live_.erase(siteId);
  return commitLocked(std::move(before), nextSiteId_);
}

std::vector<Business> PortalStore::businesses() const {
  std::lock_guard<std::mutex> g(mu_);
  return businesses_;
}

std::optional<Liveness> PortalStore::liveness(int64_t siteId) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = live_.find(siteId);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

// Each stored hash is compared with the normalized code and the first match decides: spent gives
// 409, even when also expired; expired gives 403. No match gives the same 403 message as an
// unknown business.
Result<DeviceCode*> PortalStore::codeLocked(Business& b, const std::string& code) {
  for (DeviceCode& c : b.codes) {
    if (!digestMatches(normalCode(code), c.hash)) continue;
    if (c.spent) return Error("this device code was already used; ask for a new one", 409);
    if (c.expires < opts_.clock->now()) return Error("this device code has expired; ask for a new one", 403);
    return &c;
  }
  return Error("unknown Business ID or device code", 403);
}

// Only checks; the code stays unspent until join.
Result<std::string> PortalStore::checkCode(const std::string& businessId, const std::string& code) {
  std::lock_guard<std::mutex> g(mu_);
  Business* b = findBusinessLocked(businessId);
  if (!b) return Error("unknown Business ID or device code", 403);
  auto c = codeLocked(*b, code);
  if (!c.ok()) return c.error();
  return b->network;
}

Result<Joined> PortalStore::join(const std::string& businessId, const std::string& code,
                                 const std::string& deviceName, const std::string& os, const std::string& version) {
  auto secret = randomHex(32);
  if (!secret.ok()) return Error(secret.error().message(), 500);
  std::lock_guard<std::mutex> g(mu_);
  Business* b = findBusinessLocked(businessId);
  if (!b) return Error("unknown Business ID or device code", 403);
  auto c = codeLocked(*b, code);
  if (!c.ok()) return c.error();
  // The code's site is looked up across all businesses; a site removed since the code was issued
  // answers 403.
  Lookup l = findSiteLocked((*c)->siteId);
  if (!l.site) return Error("unknown Business ID or device code", 403);
  if (l.site->device) return Error("this site already has a device; ask for a new code", 409);
  auto before = businesses_;
  (*c)->spent = true;
  // The plain secret is returned once in Joined; only its hash is kept, and the IP stays empty
  // until an online heartbeat reports one.
  l.site->device = Device{sha256Hex(*secret), deviceName, os, version, "", opts_.clock->now()};
  // Liveness left from an earlier device of this site is dropped.
  live_.erase(l.site->id);
  Joined out{*b, *l.site, *secret};
  if (Error e = commitLocked(std::move(before), nextSiteId_)) return e;
  return out;
}

Result<Business> PortalStore::heartbeat(int64_t siteId, const std::string& secret, const Heartbeat& hb) {
  std::lock_guard<std::mutex> g(mu_);
  Lookup l = findSiteLocked(siteId);
  if (!l.site || !l.site->device || !digestMatches(secret, l.site->device->secretHash)) return kGone;
  Device& d = *l.site->device;
  // Liveness is replaced on every heartbeat; os and version are overwritten, and the IP changes
  // only when the device is online and reports a non-empty, different address.
  live_[siteId] = Liveness{opts_.clock->now(), hb.online, hb.paused, hb.serverReachable, hb.checks};
  bool changed = d.os != hb.os || d.version != hb.version;
  d.os = hb.os;
  d.version = hb.version;
  if (hb.online && !hb.ip.empty() && hb.ip != d.ip) {
    d.ip = hb.ip;
    changed = true;
  }
  // A heartbeat never fails for the disk's sake: memory holds the truth and
  // the next change writes it.
  if (changed) (void)saveLocked();
  return *l.business;
}

Error PortalStore::leave(int64_t siteId, const std::string& secret) {
  std::lock_guard<std::mutex> g(mu_);
  Lookup l = findSiteLocked(siteId);
  if (!l.site || !l.site->device || !digestMatches(secret, l.site->device->secretHash)) return kGone;
  auto before = businesses_;
  l.site->device.reset();
  live_.erase(siteId);
  // Only the device is removed; the site stays and can get a new code.
  return commitLocked(std::move(before), nextSiteId_);
}

json::Writer PortalStore::configJSON(const Business& b, int64_t siteId) const {
  // Takes mu_ itself, so callers must not hold it; Portal calls it with a Business copy returned
  // by the store.
  std::lock_guard<std::mutex> g(mu_);
  const Site* server = nullptr;
  for (const Site& s : b.sites)
    if (s.role == "server" && !server) server = &s;
  json::Writer machines = json::Writer::array();
  for (const Site& s : b.sites) {
    auto live = live_.find(s.id);
    json::Writer m = json::Writer::object();
    m["name"] = s.name;
    m["role"] = s.role;
    m["online"] = onlineLocked(s);
    m["ip"] = s.device ? s.device->ip : "";
    m["os"] = s.device ? s.device->os : "";
    m["joined"] = s.device.has_value();
    m["paused"] = s.device.has_value() && live != live_.end() && live->second.paused;
    // siteId 0 matches no site, so no entry is marked "you".
    m["you"] = s.id == siteId;
    machines.push_back(m);
  }
  json::Writer c = json::Writer::object();
  c["ports"] = json::listValue(b.ports);
  c["backupPaths"] = json::listValue(b.backupPaths);
  // The address stays known while the main server is away; only its online flag says so.
  c["serverAddress"] = server && server->device ? server->device->ip : "";
  c["serverName"] = server ? server->name : "";
  c["serverOnline"] = server != nullptr && onlineLocked(*server);
  c["machines"] = machines;
  return c;
}

}  // namespace tr::testbed
