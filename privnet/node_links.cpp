// The node's links: made on the first dial to a peer, answered when a peer
// asks through the relay, checked by the tick for keep-alive and idleness,
// and reaped once closed.
#include "common/strings.h"
#include "privnet/node.h"

namespace tr::privnet {
namespace {

// Link requests answered at once; more are ignored until some finish.
constexpr size_t kMaxAnswering = 32;

}  // namespace

std::string Node::peerAddressLocked(const Key& k) const {
  for (const MapNode& p : map_.peers)
    if (p.key == k) return p.ipv4.empty() ? p.ipv6 : p.ipv4;
  return "";
}

std::shared_ptr<Mux> Node::usableLinkLocked(const Key& key, bool& mayAddMore) {
  std::shared_ptr<Mux> best;
  size_t bestStreams = 0, usable = 0;
  auto it = links_.find(key);
  if (it != links_.end()) {
    for (auto& mux : it->second) {
      if (mux->closed() || mux->draining()) continue;
      usable++;
      size_t n = mux->streamCount();
      if (!best || n < bestStreams) {
        best = mux;
        bestStreams = n;
      }
    }
  }
  mayAddMore = !best || (usable < t_.maxLinksPerPeer && bestStreams >= t_.streamsPerLink);
  return best;
}

Result<std::shared_ptr<Mux>> Node::linkTo(const Context& ctx, const Key& key, const std::string& keyText) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (closed_) return Error("node closed", kClosed);
    bool mayAdd = false;
    std::shared_ptr<Mux> mux = usableLinkLocked(key, mayAdd);
    if (mux && !mayAdd) return mux;
    if (dialing_.count(key) == 0) {
      // This caller makes the link; others for the same peer wait for it.
      dialing_[key] = 1;
      lk.unlock();
      auto made = makeLink(ctx, key, keyText);
      lk.lock();
      dialing_.erase(key);
      cv_.notify_all();
      if (made.ok()) return made;
      if (mux) return mux;  // an extra link failed; the existing one still serves
      return made.error();
    }
    if (mux) return mux;
    // The wait may end with another caller already making the next link
    // (the condition false again although ctx runs on): look again then.
    ctx.waitCond(lk, cv_, [&] { return closed_ || dialing_.count(key) == 0; });
    if (ctx.done()) return wrap(ctx.err(), "waiting for the link");
  }
}

Result<std::shared_ptr<Mux>> Node::makeLink(const Context& ctx, const Key& key, const std::string& keyText) {
  RelaySession s;
  s.role = "dial";
  s.peer = keyText;
  auto conn = openRelaySession(ctx, relay_, token(), s);
  if (!conn.ok()) return conn.error();
  auto link = Link::initiate(ctx, *conn, keys_, key, stamper_.next(Time::now()));
  if (!link.ok()) {
    (*conn)->close();
    return link.error();
  }
  return addLink(std::move(*link));
}

Result<std::shared_ptr<Mux>> Node::addLink(std::unique_ptr<Link> link) {
  Key peer = link->peer();
  bool initiator = link->initiator();
  std::string local, remote;
  {
    std::lock_guard<std::mutex> lk(mu_);
    local = id_.ipv4;
    remote = peerAddressLocked(peer);
  }
  auto mux = std::make_shared<Mux>(
      std::move(link), t_.mux, [this](uint16_t port, std::string& reason) { return sinkFor(port, reason); }, local,
      remote, opts_.internalLog);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Error("node closed", kClosed);
    if (remote.empty() || peerAddressLocked(peer).empty()) return Error("the peer left the private network");
    links_[peer].push_back(mux);
    // Started under the lock: close() either sees this link or refuses it.
    mux->start();
  }
  cv_.notify_all();
  logInternal(strprintf("link to %s %s", remote.c_str(), initiator ? "made" : "answered"));
  return mux;
}

void Node::answerLink(const Incoming& in) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    if (answering_ >= kMaxAnswering) {
      logInternal("too many link requests at once; one ignored");
      return;
    }
    answering_++;
  }
  answers_.go([this, in] {
    auto claimed = keyFromText(in.publicKey);
    bool known = false;
    if (claimed.ok()) {
      // A peer that just joined may reach us before our map shows it. The
      // context outlives the lock: ending it under mu_ could wait for a
      // cancellation that itself waits for mu_.
      Context wait = Context::withTimeout(ctx_, t_.unknownPeerWait);
      std::unique_lock<std::mutex> lk(mu_);
      known = wait.waitCond(lk, cv_, [&] { return closed_ || !peerAddressLocked(*claimed).empty(); }) && !closed_;
    }
    if (!known) {
      if (!ctx_.done()) logUser("ignored a link request from a key outside the network map");
    } else {
      Context actx = Context::withTimeout(ctx_, t_.answerTimeout);
      RelaySession s;
      s.role = "accept";
      s.link = in.link;
      auto conn = openRelaySession(actx, relay_, token(), s);
      if (!conn.ok()) {
        if (!ctx_.done()) logInternal("answering a link: " + conn.error().message());
      } else {
        auto link = Link::respond(actx, *conn, keys_,
                                  [&](const Key& k, const Tai64n& ts) { return admit(*claimed, k, ts); });
        if (!link.ok()) {
          (*conn)->close();
          if (!ctx_.done()) logUser("refused a link: " + link.error().message());
        } else if (auto mux = addLink(std::move(*link)); !mux.ok()) {
          logInternal("answering a link: " + mux.error().message());
        }
      }
    }
    std::lock_guard<std::mutex> lk(mu_);
    answering_--;
  });
}

Error Node::admit(const Key& claimed, const Key& initiator, const Tai64n& ts) {
  if (initiator != claimed) return Error("handshake: the key differs from the announced one");
  if (!isPeer(initiator)) return Error("handshake: the key is not in the network map");
  if (!replay_.accept(initiator, ts)) return Error("handshake: replayed or stale timestamp");
  return Error();
}

std::shared_ptr<StreamSink> Node::sinkFor(uint16_t port, std::string& reason) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = listeners_.find(port);
  if (it == listeners_.end() || it->second->closed()) {
    reason = "connection refused";
    return nullptr;
  }
  return it->second;
}

void Node::tickLoop() {
  while (ctx_.sleep(t_.tick)) {
    std::vector<std::shared_ptr<Mux>> all;
    {
      std::lock_guard<std::mutex> lk(mu_);
      for (auto& [k, v] : links_) all.insert(all.end(), v.begin(), v.end());
    }
    auto now = std::chrono::steady_clock::now();
    for (auto& mux : all) mux->tick(now);
    reapLinks();
  }
}

void Node::reapLinks() {
  std::vector<std::shared_ptr<Mux>> done;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = links_.begin(); it != links_.end();) {
      auto& v = it->second;
      for (auto m = v.begin(); m != v.end();) {
        if ((*m)->closed()) {
          done.push_back(*m);
          m = v.erase(m);
        } else {
          ++m;
        }
      }
      it = v.empty() ? links_.erase(it) : std::next(it);
    }
    done.insert(done.end(), dead_.begin(), dead_.end());
    dead_.clear();
  }
  for (auto& mux : done) {
    mux->join();
    logInternal("link closed: " + mux->closeReason().message());
  }
}

}  // namespace tr::privnet
