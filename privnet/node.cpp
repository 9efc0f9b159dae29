/*
 * Enrols this node with the coordination server, applies the network map and then keeps three
 * threads running on the node's context: the map long poll, the standing relay session and the
 * link tick. Each of them, and each task that answers a link request, shares id_, map_, links_,
 * dead_ and the relay flags under mu_, and cv_ is notified whenever these change. start() runs
 * once, and dial() works only after it has stored a token. close() reverses start(): it marks the
 * node closed, closes listeners and links, joins the threads and answer tasks, then joins the
 * links.
 */
#include "privnet/node.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/fs.h"
#include "common/strings.h"

namespace tr::privnet {
namespace {

std::string trimURL(std::string u) {
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

// Addresses compare as addresses: "fd7a::1" and "fd7a:0::1" are one host.
bool sameAddress(const std::string& a, const std::string& b) {
  // An empty side never matches, so a peer without an IPv6 address cannot match an empty host.
  if (a.empty() || b.empty()) return false;
  unsigned char x[16], y[16];
  if (::inet_pton(AF_INET, a.c_str(), x) == 1) return ::inet_pton(AF_INET, b.c_str(), y) == 1 && std::memcmp(x, y, 4) == 0;
  if (::inet_pton(AF_INET6, a.c_str(), x) == 1) return ::inet_pton(AF_INET6, b.c_str(), y) == 1 && std::memcmp(x, y, 16) == 0;
  return false;
}

// Statuses after which trying again cannot help.
bool finalStatus(const Error& e) { return e.kind() == 400 || e.kind() == 401 || e.kind() == 403 || e.kind() == 426; }

}  // namespace

// ctx_ is a cancellable child of the background context, and close() cancels it to stop every loop
// and wait that uses it.
Node::Node(NodeOptions opts, NodeTimings timings)
    : opts_(std::move(opts)), t_(timings), ctx_(Context::withCancel(Context::background())),
      control_(opts_.controlURL) {
  control_.mapTimeout = t_.mapTimeout;
}

Node::~Node() { close(); }

// User messages fall back to the internal log; internal messages are dropped when no internal log
// is set.
void Node::logUser(const std::string& msg) const {
  if (opts_.userLog) opts_.userLog(msg);
  else logInternal(msg);
}

void Node::logInternal(const std::string& msg) const {
  if (opts_.internalLog) opts_.internalLog(msg);
}

std::string Node::token() const {
  std::lock_guard<std::mutex> lk(mu_);
  return id_.token;
}

std::string Node::ipv4() const {
  std::lock_guard<std::mutex> lk(mu_);
  return id_.ipv4;
}

std::string Node::ipv6() const {
  std::lock_guard<std::mutex> lk(mu_);
  return id_.ipv6;
}

std::string Node::publicKey() const { return keyToText(keys_.pub); }

// Without a one-time key, a stored token for the same server (compared after trimURL) is required.
// With a key, the node registers, and on success fills id and saves it.
Error Node::enrol(const Context& ctx, Identity& id) {
  std::string url = trimURL(opts_.controlURL);
  if (opts_.authKey.empty()) {
    if (id.token.empty()) return Error("this node is not registered yet: a one-time key is needed");
    if (trimURL(id.controlURL) != url)
      return Error("this node is registered with another coordination server: a one-time key is needed");
    return Error();
  }
  // A fresh key pair is kept before it is registered: should the answer be
  // lost (this process ending first), the next start asks again with the same
  // pair and the same key, which the server takes as the same registration.
  if (!pathExists(identityPath(opts_.stateDir))) {
    if (Error err = saveIdentity(opts_.stateDir, id)) return wrap(err, "saving the node's identity");
  }
  auto reg = control_.registerNode(ctx, opts_.authKey, keyToText(id.keys.pub), opts_.hostname);
  // A key this node already spent (the agent ended before it forgot the key)
  // leaves a token on disk: resume with it; the map request checks it.
  if (!reg.ok() && reg.error().kind() == 409 && !id.token.empty() && trimURL(id.controlURL) == url) {
    logInternal("the one-time key was spent by an earlier start; resuming with the stored token");
    return Error();
  }
  if (!reg.ok()) return wrap(reg.error(), "registering with the coordination server");
  id.token = reg->token;
  id.ipv4 = reg->ipv4;
  id.ipv6 = reg->ipv6;
  id.controlURL = url;
  id.hostname = opts_.hostname;
  if (Error err = saveIdentity(opts_.stateDir, id)) return wrap(err, "saving the node's identity");
  return Error();
}

// started_ is set before any check that can fail, so a start that failed cannot be tried again on
// this node.
Error Node::start(const Context& ctx) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Error("node closed", kClosed);
    if (started_) return Error("node already started");
    started_ = true;
  }
  if (opts_.stateDir.empty()) return Error("the node has no state directory");
  auto relay = relayAddress(opts_.controlURL);
  if (!relay.ok()) return relay.error();
  relay_ = *relay;
  auto id = loadOrCreateIdentity(opts_.stateDir);
  if (!id.ok()) return wrap(id.error(), "loading the node's identity");
  if (Error err = enrol(ctx, *id)) return err;
  keys_ = id->keys;
  {
    std::lock_guard<std::mutex> lk(mu_);
    id_ = *id;
  }
  // Version 0 asks for the whole map rather than changes after a known version.
  auto m = control_.map(ctx, id->token, 0);
  if (!m.ok()) return wrap(m.error(), "fetching the network map");
  applyMap(*m);

  // These threads use ctx_, not ctx, so they keep running after start() returns, even with an
  // error; close() stops them.
  relayThread_ = std::thread([this] { relayLoop(); });
  mapThread_ = std::thread([this] { mapLoop(); });
  tickThread_ = std::thread([this] { tickLoop(); });

  std::unique_lock<std::mutex> lk(mu_);
  // Waits until the relay session is up, its first attempt failed with a final status, the node
  // closed, or ctx ended.
  ctx.waitCond(lk, cv_, [&] { return relayUp_ || relayFatal_ || closed_; });
  if (relayUp_) return Error();
  if (closed_) return Error("node closed", kClosed);
  if (relayFatal_) return wrap(relayErr_, "connecting to the relay");
  // Reached only when ctx ended: the last relay failure is reported if there was one, else ctx's
  // own error.
  Error why = relayErr_ ? relayErr_ : ctx.err();
  return wrap(why, "connecting to the relay");
}

void Node::applyMap(const NetMap& m) {
  std::vector<std::shared_ptr<Mux>> gone;
  bool addrChanged = false;
  Identity save;
  {
    std::lock_guard<std::mutex> lk(mu_);
    map_ = m;
    // Empty self addresses in the map never erase the stored ones; only a differing non-empty
    // address counts as a change and is saved.
    if ((!m.self.ipv4.empty() && m.self.ipv4 != id_.ipv4) || (!m.self.ipv6.empty() && m.self.ipv6 != id_.ipv6)) {
      if (!m.self.ipv4.empty()) id_.ipv4 = m.self.ipv4;
      if (!m.self.ipv6.empty()) id_.ipv6 = m.self.ipv6;
      addrChanged = true;
      save = id_;
    }
    // Links to peers that left the map end now: they are no longer admitted.
    for (auto it = links_.begin(); it != links_.end();) {
      bool still = false;
      for (const MapNode& p : m.peers) still = still || p.key == it->first;
      if (still) {
        ++it;
        continue;
      }
      for (auto& mux : it->second) gone.push_back(mux);
      it = links_.erase(it);
    }
    // Removed links wait in dead_ so reapLinks() or close() can join their threads.
    for (auto& mux : gone) dead_.push_back(mux);
  }
  // Wakes answer tasks waiting for a peer to appear in the map and callers of linkTo waiting on
  // links.
  cv_.notify_all();
  for (auto& mux : gone) mux->close(Error("the peer left the private network"));
  if (addrChanged) {
    if (Error err = saveIdentity(opts_.stateDir, save)) logUser("saving the node's identity: " + err.message());
  }
}

// A successful poll loops at once with the new version. Failures back off by doubling, capped at
// retryMax: with the defaults 1 s, 2 s, 4 s ... 30 s. The user is told once per outage and again
// when updates resume.
void Node::mapLoop() {
  auto delay = t_.retryMin;
  bool warned = false;
  while (!ctx_.done()) {
    int64_t seen;
    {
      std::lock_guard<std::mutex> lk(mu_);
      seen = map_.version;
    }
    auto m = control_.map(ctx_, token(), seen);
    if (m.ok()) {
      if (warned) logUser("network map updates resumed");
      warned = false;
      delay = t_.retryMin;
      applyMap(*m);
      continue;
    }
    if (ctx_.done()) return;
    if (!warned) logUser("network map: " + m.error().message());
    warned = true;
    if (!ctx_.sleep(delay)) return;
    delay = std::min(delay * 2, t_.retryMax);
  }
}

void Node::relayLoop() {
  auto delay = t_.retryMin;
  bool everUp = false;
  while (!ctx_.done()) {
    RelaySession s;
    s.role = "listen";
    // The opening alone is bounded: a server that never answers is tried again.
    Context opening = Context::withTimeout(ctx_, t_.answerTimeout * 2);
    auto conn = openRelaySession(opening, relay_, token(), s);
    if (ctx_.done()) return;
    if (conn.ok()) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        relayUp_ = true;
        relayErr_ = Error();
      }
      cv_.notify_all();
      if (everUp) logUser("relay connection restored");
      everUp = true;
      auto began = std::chrono::steady_clock::now();
      serveRelaySession(*conn);
      {
        std::lock_guard<std::mutex> lk(mu_);
        relayUp_ = false;
      }
      if (ctx_.done()) return;
      // A session that lasted a while was healthy: start over with short delays.
      if (std::chrono::steady_clock::now() - began > t_.retryMax) delay = t_.retryMin;
      logUser(strprintf("relay connection lost; reconnecting in %lld ms", static_cast<long long>(delay.count())));
    } else {
      {
        std::lock_guard<std::mutex> lk(mu_);
        relayErr_ = conn.error();
        // Only failures before the first successful session can be fatal; once the relay has been
        // up, every failure is retried.
        relayFatal_ = !everUp && finalStatus(conn.error());
      }
      cv_.notify_all();
      logInternal("relay: " + conn.error().message());
    }
    if (!ctx_.sleep(delay)) return;
    delay = std::min(delay * 2, t_.retryMax);
  }
}

void Node::serveRelaySession(const std::shared_ptr<Conn>& conn) {
  // Closing the connection when ctx_ ends makes the blocked lines.next() fail, which ends this
  // loop.
  ContextCallback cb = ctx_.onDone([conn] { conn->close(); });
  LineReader lines(conn);
  for (;;) {
    auto line = lines.next();
    if (!line.ok()) {
      if (!ctx_.done()) logInternal("relay session: " + line.error().message());
      break;
    }
    auto in = parseIncoming(*line);
    // A line that does not parse is logged and skipped; the session goes on.
    if (!in.ok()) {
      logInternal(in.error().message());
      continue;
    }
    answerLink(*in);
  }
  conn->close();
}

// Returns the first map peer whose IPv4 or IPv6 address equals host as an address.
bool Node::findPeer(const std::string& host, Key& key, std::string& keyText) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const MapNode& p : map_.peers) {
    if (sameAddress(host, p.ipv4) || sameAddress(host, p.ipv6)) {
      key = p.key;
      keyText = p.publicKey;
      return true;
    }
  }
  return false;
}

bool Node::isPeer(const Key& k) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const MapNode& p : map_.peers)
    if (p.key == k) return true;
  return false;
}

Result<std::shared_ptr<Conn>> Node::dial(const Context& ctx, const std::string& hostport) {
  std::string what = "dial tcp " + hostport;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Error(what + ": node closed", kClosed);
    if (id_.token.empty()) return Error(what + ": node not started");
  }
  std::string host;
  int port = 0;
  if (Error err = splitHostPort(hostport, host, port)) return wrap(err, "dial tcp");
  // Port 0 is rejected; the port is later narrowed to 16 bits for Mux::open.
  if (port == 0) return Error(what + ": invalid port");
  Key key{};
  std::string keyText;
  if (!findPeer(host, key, keyText)) return Error(what + ": no peer has that address in the private network");
  // A link that ends under us (idle close at the far end, renewal) is made
  // again once.
  for (int attempt = 0;; attempt++) {
    auto mux = linkTo(ctx, key, keyText);
    if (!mux.ok()) return wrap(mux.error(), what);
    auto conn = (*mux)->open(ctx, static_cast<uint16_t>(port));
    if (conn.ok()) return conn;
    // Only the first attempt is retried, and only for kClosed while ctx still runs, such as a link
    // that closed between linkTo and open; a second kClosed is returned.
    if (attempt == 0 && conn.error().is(kClosed) && !ctx.done()) continue;
    return wrap(conn.error(), what);
  }
}

Result<std::shared_ptr<Listener>> Node::listen(int port) {
  if (port <= 0 || port > 65535) return errorf("listen tcp :%d: invalid port", port);
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return Error("listen tcp: node closed", kClosed);
  // A closed listener on the port is replaced; an open one makes the call fail with kAddrInUse.
  auto& slot = listeners_[static_cast<uint16_t>(port)];
  if (slot && !slot->closed())
    return Error(strprintf("listen tcp :%d: address already in use", port), kAddrInUse);
  std::string host = id_.ipv4.empty() ? "0.0.0.0" : id_.ipv4;
  slot = std::make_shared<PortListener>(joinHostPort(host, port), static_cast<uint16_t>(port));
  return std::shared_ptr<Listener>(slot);
}

Error Node::logout(const Context& ctx) {
  std::string tok = token();
  if (tok.empty()) return Error("logging out: this node is not registered");
  Error err = control_.logout(ctx, tok);
  // "node not registered": the server has forgotten us already, as asked.
  if (err && err.kind() != 401) return wrap(err, "logging out");
  Identity save;
  {
    std::lock_guard<std::mutex> lk(mu_);
    id_.token.clear();
    save = id_;
  }
  if (Error e = saveIdentity(opts_.stateDir, save)) return wrap(e, "logging out");
  return Error();
}

void Node::close() {
  // closeMu_ keeps a second close() from running alongside; later calls find empty maps and join
  // only threads still joinable.
  std::lock_guard<std::mutex> once(closeMu_);
  std::vector<std::shared_ptr<Mux>> links;
  std::map<uint16_t, std::shared_ptr<PortListener>> listeners;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    for (auto& [k, v] : links_) links.insert(links.end(), v.begin(), v.end());
    links_.clear();
    links.insert(links.end(), dead_.begin(), dead_.end());
    dead_.clear();
    listeners.swap(listeners_);
  }
  cv_.notify_all();
  // Cancelling ctx_ ends the loops' sleeps and polls and closes the relay session through
  // serveRelaySession's callback.
  ctx_.cancel();  // never under mu_: waits on the node's context use it
  for (auto& [port, l] : listeners) l->close();
  for (auto& mux : links) mux->close(Error("node closed"));
  for (std::thread* t : {&relayThread_, &mapThread_, &tickThread_})
    if (t->joinable()) t->join();
  // Answer tasks are awaited after the relay thread is joined, since that thread starts them.
  answers_.wait();
  // Links added by answers that finished meanwhile were refused (closed_).
  for (auto& mux : links) mux->join();
}

size_t Node::linkCount() const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  for (auto& [k, v] : links_)
    for (auto& mux : v) n += mux->closed() ? 0 : 1;
  return n;
}

NodeFactory makeNodeFactory() {
  // Nodes made by the factory use the default NodeTimings.
  return [](const NodeOptions& opts) -> std::shared_ptr<PrivateNode> { return std::make_shared<Node>(opts); };
}

}  // namespace tr::privnet
