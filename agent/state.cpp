/*
 * Holds the membership records, their JSON mapping and the store that keeps them in state.json.
 * toJSON and fromJSON mirror each other under the same keys. State's helpers find memberships by
 * ID and choose the lowest unused Slot. stateStore serialises Load and Save on one mutex. Load
 * reads a file with a nonzero version directly, and rewrites the older single-membership file into
 * the new form, moving its node folder, before returning it.
 */
#include "agent/state.h"

#include "common/fs.h"
#include "common/strings.h"

namespace tr::agent {
namespace {

template <class T>
bool sameList(const List<T>& a, const List<T>& b) {
  // Null and empty lists compare unequal even with no elements, because isNull is compared before
  // the contents.
  return a.isNull() == b.isNull() && static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
}

// Length of the UTF-8 sequence at s[i] when it encodes one valid code point
// (no overlong forms, no surrogates, nothing above U+10FFFF); 0 otherwise.
size_t utf8Length(const std::string& s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // cont checks k against the size, so a sequence cut off at the end of s gives 0 instead of
  // reading past it.
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  unsigned char c = at(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = at(i + 1);
    // E0 needs a second byte of at least A0: E0 9F BF would decode to U+07FF, which fits in two
    // bytes.
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    // ED A0 80 would decode to U+D800, the first surrogate, so after ED only 80 to 9F are allowed.
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = at(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    // F4 90 80 80 would decode to U+110000, so after F4 the second byte stops at 8F.
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  // The lead bytes C0, C1 and F5 and above, and stray continuation bytes, all give 0.
  return 0;
}

// Naming one overload lets getList take it as a plain function, which the overloaded fromJSON name
// alone could not provide.
Error readMachine(const json::Value& v, Machine& out) { return fromJSON(v, out); }
Error readMembership(const json::Value& v, Membership& out) { return fromJSON(v, out); }

}  // namespace

bool operator==(const Config& a, const Config& b) {
  return sameList(a.Ports, b.Ports) && sameList(a.BackupPaths, b.BackupPaths) && a.ServerAddress == b.ServerAddress &&
         a.ServerName == b.ServerName && a.ServerOnline == b.ServerOnline && sameList(a.Machines, b.Machines);
}

// Load drops any membership without an ID, a login server or a nonzero SiteID.
bool Membership::valid() const { return SiteID != 0 && !LoginServer.empty() && !ID.empty(); }

Membership* State::find(const std::string& id) {
  for (auto& m : Memberships)
    if (m.ID == id) return &m;
  return nullptr;
}

const Membership* State::find(const std::string& id) const {
  for (const auto& m : Memberships)
    if (m.ID == id) return &m;
  return nullptr;
}

// Returns the lowest slot that no membership uses. With slots 0, 1 and 3 taken it gives 2, and
// with no memberships it gives 0. The loop ends because n memberships can hold at most n of the
// values 0..n.
int64_t State::freeSlot() const {
  for (int64_t slot = 0;; ++slot) {
    bool used = false;
    for (const auto& m : Memberships) used = used || m.Slot == slot;
    if (!used) return slot;
  }
}

std::string membershipID(const std::string& businessID, int64_t siteID) {
  std::string out;
  // Example: "Café Ltd" with site 7 gives caf--ltd-7. The two bytes of é become one dash, the
  // space becomes another, and the capitals are lowered.
  for (size_t i = 0; i < businessID.size();) {
    char c = businessID[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += c;
      ++i;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      ++i;
    } else {
      // One "-" per code point; a byte that is not valid UTF-8 counts as one.
      size_t n = static_cast<unsigned char>(c) < 0x80 ? 1 : utf8Length(businessID, i);
      out += '-';
      // n is 0 for an invalid byte, so stepping by one keeps the loop moving and each bad byte
      // gives its own dash.
      i += n == 0 ? 1 : n;
    }
  }
  // out is empty only when businessID is empty, and then the stem "business" is used.
  if (out.empty()) out = "business";
  return strprintf("%s-%lld", out.c_str(), static_cast<long long>(siteID));
}

// Each membership's node folder is <dir>/nodes/<id>, and Load moves the older single node folder
// there.
std::string nodeDir(const std::string& dir, const std::string& id) { return joinPath(joinPath(dir, "nodes"), id); }

// ---- JSON ----

json::Writer toJSON(const Machine& m) {
  json::Writer w = json::Writer::object();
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
  json::Writer w = json::Writer::object();
  w["ports"] = json::listValue(c.Ports);
  w["backupPaths"] = json::listValue(c.BackupPaths);
  w["serverAddress"] = c.ServerAddress;
  w["serverName"] = c.ServerName;
  w["serverOnline"] = c.ServerOnline;
  w["machines"] = json::listValue(c.Machines, [](const Machine& m) { return toJSON(m); });
  return w;
}

json::Writer toJSON(const Forward& f) {
  json::Writer w = json::Writer::object();
  w["listen"] = f.Listen;
  w["target"] = f.Target;
  return w;
}

json::Writer toJSON(const Check& c) {
  json::Writer w = json::Writer::object();
  w["name"] = c.Name;
  w["ok"] = c.OK;
  if (!c.Info.empty()) w["info"] = c.Info;
  return w;
}

json::Writer toJSON(const Membership& m) {
  json::Writer w = json::Writer::object();
  w["id"] = m.ID;
  w["slot"] = m.Slot;
  w["portalUrl"] = m.PortalURL;
  w["businessId"] = m.BusinessID;
  w["businessName"] = m.BusinessName;
  w["siteId"] = m.SiteID;
  w["siteName"] = m.SiteName;
  w["role"] = m.Role;
  w["hostname"] = m.Hostname;
  w["agentSecret"] = m.AgentSecret;
  w["loginServer"] = m.LoginServer;
  // AuthKey and paused are written only when set, so default values leave no key in the file.
  if (!m.AuthKey.empty()) w["authKey"] = m.AuthKey;
  w["config"] = toJSON(m.config);
  w["joinedAt"] = json::timeValue(m.JoinedAt);
  if (m.Paused) w["paused"] = true;
  return w;
}

json::Writer toJSON(const State& s) {
  json::Writer w = json::Writer::object();
  w["version"] = s.Version;
  w["memberships"] = json::listValue(s.Memberships, [](const Membership& m) { return toJSON(m); });
  return w;
}

Error fromJSON(const json::Value& v, Machine& out) {
  if (Error err = json::expectObject(v, "machine")) return err;
  // The braced list runs every get before the first error is checked, so out may be partly filled
  // when an error is returned.
  for (Error err : {json::get(v, "name", out.Name), json::get(v, "role", out.Role), json::get(v, "online", out.Online),
                    json::get(v, "ip", out.IP), json::get(v, "os", out.OS), json::get(v, "joined", out.Joined),
                    json::get(v, "paused", out.Paused), json::get(v, "you", out.You)})
    if (err) return err;
  return Error();
}

Error fromJSON(const json::Value& v, Config& out) {
  if (Error err = json::expectObject(v, "config")) return err;
  for (Error err : {json::getList(v, "ports", out.Ports), json::getList(v, "backupPaths", out.BackupPaths),
                    json::get(v, "serverAddress", out.ServerAddress), json::get(v, "serverName", out.ServerName),
                    json::get(v, "serverOnline", out.ServerOnline),
                    json::getList(v, "machines", out.Machines, readMachine)})
    if (err) return err;
  return Error();
}

Error fromJSON(const json::Value& v, Forward& out) {
  if (Error err = json::expectObject(v, "forward")) return err;
  if (Error err = json::get(v, "listen", out.Listen)) return err;
  return json::get(v, "target", out.Target);
}

Error fromJSON(const json::Value& v, Check& out) {
  if (Error err = json::expectObject(v, "check")) return err;
  for (Error err : {json::get(v, "name", out.Name), json::get(v, "ok", out.OK), json::get(v, "info", out.Info)})
    if (err) return err;
  return Error();
}

Error fromJSON(const json::Value& v, Membership& out) {
  if (Error err = json::expectObject(v, "membership")) return err;
  for (Error err : {json::get(v, "id", out.ID), json::get(v, "slot", out.Slot), json::get(v, "portalUrl", out.PortalURL),
                    json::get(v, "businessId", out.BusinessID), json::get(v, "businessName", out.BusinessName),
                    json::get(v, "siteId", out.SiteID), json::get(v, "siteName", out.SiteName),
                    json::get(v, "role", out.Role), json::get(v, "hostname", out.Hostname),
                    json::get(v, "agentSecret", out.AgentSecret), json::get(v, "loginServer", out.LoginServer),
                    json::get(v, "authKey", out.AuthKey),
                    json::getRecord(v, "config", out.config, [](const json::Value& c, Config& o) { return fromJSON(c, o); }),
                    json::get(v, "joinedAt", out.JoinedAt), json::get(v, "paused", out.Paused)})
    if (err) return err;
  return Error();
}

Error fromJSON(const json::Value& v, State& out) {
  if (Error err = json::expectObject(v, "state")) return err;
  if (Error err = json::get(v, "version", out.Version)) return err;
  return json::getList(v, "memberships", out.Memberships, readMembership);
}

// ---- the store ----

stateStore::stateStore(std::string dir) : dir_(std::move(dir)), path_(joinPath(dir_, "state.json")) {}

Error stateStore::Save(State& st) {
  std::lock_guard<std::mutex> g(mu);
  return saveLocked(st);
}

// The caller must hold mu. Save takes it, and Load calls this while already holding it, because
// locking a std::mutex twice in one thread is not allowed.
Error stateStore::saveLocked(State& st) {
  if (Error err = mkdirAll(dir_, 0700)) return err;
  // Stamping Version 2 on the caller's State means a saved file is never read back as the older
  // form.
  st.Version = 2;
  std::string data = json::dump(toJSON(st), 2);
  return writeFileAtomic(path_, data, 0600);
}

Result<State> stateStore::Load() {
  std::lock_guard<std::mutex> g(mu);
  auto data = readFile(path_);
  if (!data.ok()) {
    // A missing file gives a fresh, empty state of version 2, and nothing is written until the
    // first Save.
    if (data.error().is(kNotExist)) {
      State fresh;
      fresh.Version = 2;
      return fresh;
    }
    return data.error();
  }
  auto doc = json::parse(*data);
  if (!doc.ok()) return doc.error();
  int64_t version = 0, siteID = 0;
  for (Error err : {json::expectObject(*doc, "state"), json::get(*doc, "version", version), json::get(*doc, "siteId", siteID)})
    if (err) return err;

  // A nonzero version marks the current layout. Only the older layout has a version of 0, and it
  // is told apart by siteId.
  if (version != 0) {
    State st;
    if (Error err = fromJSON(*doc, st)) return err;
    // Invalid memberships leave the returned state but stay in the file until the next save.
    std::erase_if(st.Memberships, [](const Membership& m) { return !m.valid(); });
    return st;
  }

  // The older single-business form: one membership record at top level.
  State st;
  st.Version = 2;
  // An older file with siteId 0 converts to an empty state, which is still saved below.
  if (siteID != 0) {
    Membership m;
    if (Error err = fromJSON(*doc, m)) return err;
    // ID and slot are overwritten: businessId Acme with siteId 7 becomes acme-7 in slot 0.
    m.ID = membershipID(m.BusinessID, m.SiteID);
    m.Slot = 0;
    if (m.valid()) {
      std::string legacyNode = joinPath(dir_, "node");
      if (pathExists(legacyNode)) {
        // Best effort: a node that cannot be moved enrols again on its next start.
        (void)mkdirAll(joinPath(dir_, "nodes"), 0700);
        (void)renamePath(legacyNode, nodeDir(dir_, m.ID));
      }
      st.Memberships.push_back(std::move(m));
    }
  }
  // Saving the converted state makes the next Load take the direct path. If the write fails, this
  // Load fails too.
  if (Error err = saveLocked(st)) return err;
  return st;
}

}  // namespace tr::agent
