/*
 * Stores the coordination server's networks, one-time keys, nodes and tokens in one State held
 * under mu_, and mirrors it to coordinator.json. Keys and tokens live only as SHA-256 digests, so
 * each lookup hashes the secret it is given. A change copies st_ into `before`, edits st_, bumps
 * the network's version (waking long-polling map calls through changed_), then commitLocked writes
 * the whole file and restores `before` if that write fails. The tokens index is not written to the
 * file; decode rebuilds it from each node's tokenHash.
 */
#include "testbed/registry.h"

#include <algorithm>

#include "common/fs.h"
#include "common/json.h"
#include "common/strings.h"
#include "testbed/addresses.h"
#include "testbed/secrets.h"

namespace tr::testbed {
namespace {

constexpr int kStatus401 = 401;
// issueKey purges a key once created + keyLifetime + this retention has passed, e.g. 7 + 30 = 37
// days after creation with the default lifetime.
constexpr std::chrono::hours kKeyRetention{30 * 24};  // spent and expired keys are remembered this long

// Requires 1..maxLen bytes, each alphanumeric or listed in extra; with "._-", "office-1" passes
// and "my net" fails on the space. The unsigned char loop keeps std::isalnum defined for bytes
// above 127.
bool validName(const std::string& s, size_t maxLen, std::string_view extra) {
  if (s.empty() || s.size() > maxLen) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// An empty name passes here, and enrol then stores "node"; only control bytes and DEL are refused,
// so other bytes up to 255 in total are accepted.
bool validHostname(const std::string& s) {
  if (s.size() > 255) return false;
  for (unsigned char c : s)
    if (c < 32 || c == 127) return false;
  return true;
}

// Adds whole seconds and keeps the nanosecond part unchanged.
Time plus(const Time& t, std::chrono::seconds d) { return Time::fromUnix(t.unixSeconds() + d.count(), t.nanoseconds()); }

}  // namespace

// path_ is built from opts_ after the move, which relies on opts_ being declared before path_.
Registry::Registry(Options opts) : opts_(std::move(opts)), path_(joinPath(opts_.stateDir, "coordinator.json")) {}

// The std::map members are ordered, so the same state always encodes to the same text; online
// flags and the tokens index are left out.
std::string Registry::encode(const State& st) {
  json::Writer nets = json::Writer::array();
  for (const auto& [name, net] : st.networks) {
    json::Writer nodes = json::Writer::array();
    for (const auto& [key, n] : net.nodes) {
      json::Writer o = json::Writer::object();
      o["publicKey"] = n.publicKey;
      o["hostname"] = n.hostname;
      o["tokenHash"] = n.tokenHash;
      o["host"] = n.host;
      o["ipv4"] = ipv4ForHost(n.host);  // for people reading the file; the host number is what counts
      o["ipv6"] = ipv6ForHost(net.ula, n.host);
      o["created"] = json::timeValue(n.created);
      o["tokenUsed"] = n.tokenUsed;
      nodes.push_back(o);
    }
    json::Writer o = json::Writer::object();
    o["name"] = net.name;
    o["ula"] = net.ula;
    o["nextHost"] = net.nextHost;
    o["mapVersion"] = net.version;
    o["nodes"] = nodes;
    nets.push_back(o);
  }
  json::Writer keys = json::Writer::array();
  for (const auto& [hash, k] : st.keys) {
    json::Writer o = json::Writer::object();
    o["hash"] = hash;
    o["network"] = k.network;
    o["created"] = json::timeValue(k.created);
    o["spent"] = k.spent;
    if (!k.spentBy.empty()) o["spentBy"] = k.spentBy;
    keys.push_back(o);
  }
  json::Writer root = json::Writer::object();
  root["version"] = 1;
  root["networks"] = nets;
  root["keys"] = keys;
  return json::dump(root, 2) + "\n";
}

// Fills st only after the whole document parses; a node without a public key or with an unusable
// host number fails the whole load.
Error Registry::decode(const std::string& text, State& st) {
  auto v = json::parse(text);
  if (!v.ok()) return v.error();
  auto readNode = [](const json::Value& o, Node& n) -> Error {
    int64_t host = 0;
    for (Error e : {json::get(o, "publicKey", n.publicKey), json::get(o, "hostname", n.hostname),
                    json::get(o, "tokenHash", n.tokenHash), json::get(o, "host", host),
                    json::get(o, "created", n.created), json::get(o, "tokenUsed", n.tokenUsed)})
      if (e) return e;
    if (n.publicKey.empty() || !usableHost(static_cast<uint32_t>(host)) || host >= kHostCount) {
      return Error("a node without a key or a usable address");
    }
    n.host = static_cast<uint32_t>(host);
    return Error();
  };
  auto readNet = [&](const json::Value& o, Network& net) -> Error {
    int64_t next = 1;
    List<Node> nodes;
    for (Error e : {json::get(o, "name", net.name), json::get(o, "ula", net.ula), json::get(o, "nextHost", next),
                    json::get(o, "mapVersion", net.version), json::getList(o, "nodes", nodes, readNode)})
      if (e) return e;
    if (net.name.empty() || ipv6ForHost(net.ula, 1).empty()) return Error("a network without a name or prefix");
    // An out-of-range nextHost falls back to 1; freeHostLocked skips taken hosts, so this costs
    // only a longer scan.
    net.nextHost = next > 0 && next < kHostCount ? static_cast<uint32_t>(next) : 1;
    for (Node& n : nodes) net.nodes[n.publicKey] = std::move(n);
    return Error();
  };
  List<Network> nets;
  if (Error e = json::getList(*v, "networks", nets, readNet)) return e;
  List<json::Value> keys;
  if (Error e = json::getList(*v, "keys", keys, [](const json::Value& o, json::Value& out) {
        out = o;
        return Error();
      }))
    return e;
  for (Network& net : nets) {
    // Rebuilds the token digest index from the nodes, since tokens are not written as a separate
    // list.
    for (const auto& [key, n] : net.nodes) st.tokens[n.tokenHash] = NodeRef{net.name, key};
    st.networks[net.name] = std::move(net);
  }
  for (const json::Value& o : keys) {
    std::string hash;
    Key k;
    for (Error e : {json::get(o, "hash", hash), json::get(o, "network", k.network), json::get(o, "created", k.created),
                    json::get(o, "spent", k.spent), json::get(o, "spentBy", k.spentBy)})
      if (e) return e;
    // Key entries without a digest are dropped instead of failing the load.
    if (!hash.empty()) st.keys[hash] = k;
  }
  return Error();
}

Error Registry::load() {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = mkdirAll(opts_.stateDir, 0700)) return e;
  auto text = readFile(path_);
  if (!text.ok()) {
    // A missing file is not an error: the empty state is written out as the new file.
    if (text.error().is(kNotExist)) return saveLocked();
    return text.error();
  }
  State st;
  if (Error e = decode(*text, st)) return wrap(e, "reading " + path_);
  st_ = std::move(st);
  // Every version moves on, so a node polling with a version it saw before the restart is answered
  // at once instead of waiting.
  for (auto& [name, net] : st_.networks) ++net.version;
  return saveLocked();
}

Error Registry::saveLocked() { return writeFileAtomic(path_, encode(st_), 0600); }

// Any save failure becomes a 500, and st_ goes back to `before` so memory matches what is on disk.
Error Registry::commitLocked(State before) {
  if (Error e = saveLocked()) {
    st_ = std::move(before);
    return Error("saving state: " + e.message(), 500);
  }
  return Error();
}

// Wakes every waiter in map; each rechecks its own network's version and token, so waking
// unrelated waiters is harmless.
void Registry::bumpLocked(Network& net) {
  ++net.version;
  changed_.notify_all();
}

// The random key is made before taking the lock; expired keys are purged on each issue, and only
// the digest is kept, so the plain key exists only in this return value.
Result<std::string> Registry::issueKey(const std::string& network) {
  if (!validName(network, 64, "._-")) return Error("network name is not valid", 400);
  auto key = randomHex(24);
  if (!key.ok()) return Error(key.error().message(), 500);
  std::lock_guard<std::mutex> g(mu_);
  State before = st_;
  Time now = opts_.clock->now();
  for (auto it = st_.keys.begin(); it != st_.keys.end();) {
    if (plus(it->second.created, opts_.keyLifetime + kKeyRetention) < now) {
      it = st_.keys.erase(it);
    } else {
      ++it;
    }
  }
  if (!st_.networks.count(network)) {
    auto ula = newUlaPrefix();
    if (!ula.ok()) return Error(ula.error().message(), 500);
    Network net;
    net.name = network;
    net.ula = *ula;
    st_.networks[network] = std::move(net);
  }
  st_.keys[sha256Hex(*key)] = Key{network, now, false};
  if (Error e = commitLocked(std::move(before))) return e;
  return *key;
}

// Scans at most kHostCount values from nextHost, wrapping to 0. Example: nextHost 5 with 5 taken
// and 6 free returns 6 and leaves nextHost at 7; hosts freed by logout come back only once the
// cursor wraps.
Result<uint32_t> Registry::freeHostLocked(Network& net) {
  auto taken = [&](uint32_t h) {
    for (const auto& [k, n] : net.nodes)
      if (n.host == h) return true;
    return false;
  };
  uint32_t h = net.nextHost;
  for (uint32_t tries = 0; tries < kHostCount; ++tries, h = (h + 1) % kHostCount) {
    if (usableHost(h) && !taken(h)) {
      net.nextHost = (h + 1) % kHostCount;
      return h;
    }
  }
  return Error("the network has no free address", 503);
}

// The checks run in a fixed order: unknown key or network gives 401, a spent key 409 unless
// lostAnswerLocked allows a retry, and an expired key 401.
Result<Enrolment> Registry::enrol(const std::string& authKey, const std::string& publicKey,
                                  const std::string& hostname) {
  if (!validName(publicKey, 128, "+/=_-") || publicKey.size() < 32) return Error("publicKey is not valid", 400);
  if (!validHostname(hostname)) return Error("hostname is not valid", 400);
  auto token = randomHex(32);
  if (!token.ok()) return Error(token.error().message(), 500);
  std::lock_guard<std::mutex> g(mu_);
  auto k = authKey.empty() ? st_.keys.end() : st_.keys.find(sha256Hex(authKey));
  if (k == st_.keys.end() || !st_.networks.count(k->second.network)) return Error("invalid key", kStatus401);
  if (k->second.spent && !lostAnswerLocked(k->second, publicKey)) return Error("key already used", 409);
  if (!(opts_.clock->now() < plus(k->second.created, opts_.keyLifetime))) return Error("invalid key", kStatus401);

  State before = st_;
  k->second.spent = true;
  k->second.spentBy = publicKey;
  Network& net = st_.networks[k->second.network];
  // operator[] inserts an empty Node for an unknown key; its empty publicKey is what marks the
  // enrolment as new.
  Node& n = net.nodes[publicKey];
  if (n.publicKey.empty()) {
    auto host = freeHostLocked(net);
    if (!host.ok()) {
      // Restoring `before` also removes the empty Node that operator[] inserted.
      st_ = std::move(before);
      return host.error();
    }
    n.publicKey = publicKey;
    n.host = *host;
    n.created = opts_.clock->now();
  } else {
    st_.tokens.erase(n.tokenHash);  // a re-enrolment ends the old token
  }
  n.hostname = hostname.empty() ? "node" : hostname;
  n.tokenHash = sha256Hex(*token);
  // Clearing tokenUsed is what lets lostAnswerLocked accept a retry until the new token is first
  // used in map.
  n.tokenUsed = false;
  st_.tokens[n.tokenHash] = NodeRef{net.name, publicKey};
  bumpLocked(net);
  if (Error e = commitLocked(std::move(before))) return e;
  return Enrolment{*token, ipv4ForHost(n.host), ipv6ForHost(net.ula, n.host)};
}

// True only when this same public key spent k and its node has never fetched a map; a retry then
// keeps the node's host and replaces its token.
bool Registry::lostAnswerLocked(const Key& k, const std::string& publicKey) const {
  if (k.spentBy.empty() || k.spentBy != publicKey) return false;
  auto net = st_.networks.find(k.network);
  if (net == st_.networks.end()) return false;
  auto n = net->second.nodes.find(publicKey);
  return n != net->second.nodes.end() && !n->second.tokenUsed;
}

Result<NodeRef> Registry::lookupLocked(const std::string& token) const {
  // An empty token is refused without hashing it.
  auto it = token.empty() ? st_.tokens.end() : st_.tokens.find(sha256Hex(token));
  if (it == st_.tokens.end()) return Error("node not registered", kStatus401);
  return it->second;
}

Result<NodeRef> Registry::lookup(const std::string& token) const {
  std::lock_guard<std::mutex> g(mu_);
  return lookupLocked(token);
}

// Expects ref.network to exist, since at() throws otherwise; self keeps its default values if the
// key is not among the nodes. Peers are sorted by host number.
MapView Registry::viewLocked(const NodeRef& ref) const {
  const Network& net = st_.networks.at(ref.network);
  auto view = [&](const Node& n) {
    return PeerView{n.publicKey, n.hostname, ipv4ForHost(n.host), ipv6ForHost(net.ula, n.host), n.online};
  };
  MapView m;
  m.version = net.version;
  std::vector<const Node*> others;
  for (const auto& [key, n] : net.nodes) {
    if (key == ref.publicKey) {
      m.self = view(n);
    } else {
      others.push_back(&n);
    }
  }
  std::sort(others.begin(), others.end(), [](const Node* a, const Node* b) { return a->host < b->host; });
  for (const Node* n : others) m.peers.push_back(view(*n));
  return m;
}

Result<MapView> Registry::map(const Context& ctx, const std::string& token, int64_t seen,
                              std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lk(mu_);
  auto ref = lookupLocked(token);
  if (!ref.ok()) return ref.error();
  // The node got its token: from now on its key cannot be taken again.
  if (Node& n = st_.networks.at(ref->network).nodes.at(ref->publicKey); !n.tokenUsed) {
    n.tokenUsed = true;
    (void)saveLocked();  // a failed save is written by the next one
  }
  // Waits only when the caller already has the current version; e.g. seen 4 while the version is 5
  // returns at once.
  if (st_.networks.at(ref->network).version == seen) {
    Context until = Context::withTimeout(ctx, wait);
    // The digest is computed once, so each wakeup checks it without hashing again.
    const std::string hash = sha256Hex(token);
    until.waitCond(lk, changed_, [&] {
      // Also stops waiting when the token is gone (logout or re-enrolment), so the second lookup
      // below answers 401; a timeout returns the unchanged map.
      return !st_.tokens.count(hash) || st_.networks.at(ref->network).version != seen;
    });
    ref = lookupLocked(token);
    if (!ref.ok()) return ref.error();
  }
  return viewLocked(*ref);
}

Result<NodeRef> Registry::logout(const std::string& token) {
  std::lock_guard<std::mutex> g(mu_);
  auto ref = lookupLocked(token);
  if (!ref.ok()) return ref.error();
  State before = st_;
  Network& net = st_.networks.at(ref->network);
  // The node's host number becomes free for later enrolments; the key that enrolled it stays
  // recorded as spent.
  net.nodes.erase(ref->publicKey);
  st_.tokens.erase(sha256Hex(token));
  bumpLocked(net);
  if (Error e = commitLocked(std::move(before))) return e;
  return *ref;
}

bool Registry::hasNode(const NodeRef& ref) const {
  std::lock_guard<std::mutex> g(mu_);
  auto net = st_.networks.find(ref.network);
  return net != st_.networks.end() && net->second.nodes.count(ref.publicKey) > 0;
}

Error Registry::setOnline(const NodeRef& ref, bool online) {
  std::lock_guard<std::mutex> g(mu_);
  auto net = st_.networks.find(ref.network);
  // An unknown network or node, or an unchanged flag, returns success without bumping the version,
  // so waiters are not woken for nothing.
  if (net == st_.networks.end()) return Error();
  auto n = net->second.nodes.find(ref.publicKey);
  if (n == net->second.nodes.end() || n->second.online == online) return Error();
  n->second.online = online;
  bumpLocked(net->second);
  // The version is stored so that after a restart no node mistakes a new map
  // for one it has already seen; online flags themselves are not kept.
  return saveLocked();
}

}  // namespace tr::testbed
