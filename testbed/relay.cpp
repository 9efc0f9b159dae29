#include "testbed/relay.h"

#include <vector>

#include "common/strings.h"
#include "testbed/secrets.h"

namespace tr::testbed {

// A dial waiting for its peer, then the two halves of a splice.
struct Relay::Link {
  enum State { kPending, kJoined, kAbandoned };
  std::string id;
  NodeRef target;
  std::mutex mu;
  std::condition_variable cv;
  State state = kPending;
  std::shared_ptr<Conn> dialer, acceptor;
  bool ready = false;   // both sides have their 101: bytes may flow
  bool failed = false;  // the splice never started
  int finished = 0;     // directions that have ended
};

namespace {

const std::string kSwitching = responseHead(101, {{"Upgrade", "privnet-relay"}, {"Connection", "Upgrade"}});

// Copies one direction. The end of the stream is passed on as a half-close;
// a failure on either side ends both connections.
void pipeBytes(Conn& from, const std::string& leftover, Conn& to) {
  auto fail = [&] {
    from.close();
    to.close();
  };
  if (!leftover.empty() && to.write(leftover)) return fail();
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = from.read(buf.data(), buf.size());
    if (!n.ok()) return fail();
    if (*n == 0) {
      (void)to.closeWrite();
      return;
    }
    if (to.write(buf.data(), *n)) return fail();
  }
}

}  // namespace

Relay::Relay(Registry& registry, Options opts) : registry_(registry), opts_(std::move(opts)) {}

void Relay::log(const std::string& msg) const {
  if (opts_.log) opts_.log(msg);
}

std::shared_ptr<Relay::Session> Relay::sessionFor(const NodeRef& node) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = sessions_.find(node);
  return it == sessions_.end() ? nullptr : it->second;
}

bool Relay::listening(const NodeRef& node) const { return sessionFor(node) != nullptr; }

Response Relay::handle(const Request& req) {
  if (!equalFold(req.header("Upgrade"), "privnet-relay")) return errorResponse(426, "upgrade to privnet-relay required");
  auto self = registry_.lookup(req.bearer());
  if (!self.ok()) return errorResponse(self.error());
  NodeRef me = *self;
  Context ctx = req.ctx;
  std::string role = req.header("Privnet-Role");
  Response res;
  res.status = 101;
  if (role == "listen") {
    res.takeover = [this, me](const std::shared_ptr<Conn>& conn, std::string) { runListen(me, conn); };
    return res;
  }
  if (role == "dial") {
    NodeRef peer{me.network, req.header("Privnet-Peer")};  // only ever within the dialler's own network
    if (peer.publicKey.empty()) return errorResponse(400, "Privnet-Peer is required");
    if (!registry_.hasNode(peer)) return errorResponse(404, "unknown peer");
    if (!listening(peer)) return errorResponse(404, "peer not connected");
    res.takeover = [this, ctx, me, peer](const std::shared_ptr<Conn>& conn, std::string leftover) {
      runDial(ctx, me, peer, conn, std::move(leftover));
    };
    return res;
  }
  if (role == "accept") {
    std::shared_ptr<Link> link;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = links_.find(req.header("Privnet-Link"));
      if (it != links_.end() && it->second->target == me) {
        link = it->second;
        links_.erase(it);  // claimed: a link is accepted once
      }
    }
    if (!link) return errorResponse(404, "unknown link");
    res.takeover = [this, ctx, link](const std::shared_ptr<Conn>& conn, std::string leftover) {
      runAccept(ctx, link, conn, std::move(leftover));
    };
    return res;
  }
  return errorResponse(400, "Privnet-Role must be listen, dial or accept");
}

void Relay::runListen(const NodeRef& node, const std::shared_ptr<Conn>& conn) {
  if (conn->write(kSwitching)) return;
  auto s = std::make_shared<Session>();
  s->node = node;
  s->conn = conn;
  std::shared_ptr<Session> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    old = sessions_[node];
    sessions_[node] = s;
    if (Error e = registry_.setOnline(node, true)) log("relay: " + e.message());
  }
  if (old) old->conn->close();  // a reconnecting node replaces its stale session
  // The node sends nothing on this session; reading only tells us when it ends.
  char buf[512];
  for (;;) {
    auto n = conn->read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
  }
  std::lock_guard<std::mutex> g(mu_);
  auto it = sessions_.find(node);
  if (it != sessions_.end() && it->second == s) {
    sessions_.erase(it);
    if (Error e = registry_.setOnline(node, false)) log("relay: " + e.message());
  }
}

void Relay::drop(const NodeRef& node) {
  if (auto s = sessionFor(node)) s->conn->close();
}

// Registers a link and tells the peer on its standing session; answers the
// dialler itself when that fails.
std::shared_ptr<Relay::Link> Relay::announce(const NodeRef& dialer, const NodeRef& peer, Conn& conn) {
  auto id = randomHex(16);
  if (!id.ok()) {
    (void)conn.write(closingResponse(errorResponse(500, id.error().message())));
    return nullptr;
  }
  auto link = std::make_shared<Link>();
  link->id = *id;
  link->target = peer;
  {
    std::lock_guard<std::mutex> g(mu_);
    links_[link->id] = link;
  }
  auto session = sessionFor(peer);
  bool told = false;
  if (session) {
    std::lock_guard<std::mutex> g(session->writeMu);
    told = !session->conn->write("incoming " + link->id + " " + dialer.publicKey + "\n");
  }
  if (told) return link;
  forget(link->id);
  (void)conn.write(closingResponse(errorResponse(404, "peer not connected")));
  return nullptr;
}

void Relay::forget(const std::string& linkId) {
  std::lock_guard<std::mutex> g(mu_);
  links_.erase(linkId);
}

// Counts one direction as ended and waits for the other, which still
// writes into this side's connection.
static void finishDirection(const Context& ctx, std::unique_lock<std::mutex>& lk, int& finished,
                            std::condition_variable& cv) {
  ++finished;
  cv.notify_all();
  ctx.waitCond(lk, cv, [&] { return finished == 2; });
}

void Relay::runDial(const Context& ctx, const NodeRef& dialer, const NodeRef& peer,
                    const std::shared_ptr<Conn>& conn, std::string leftover) {
  auto link = announce(dialer, peer, *conn);
  if (!link) return;
  std::unique_lock<std::mutex> lk(link->mu);
  Context wait = Context::withTimeout(ctx, opts_.acceptTimeout);
  wait.waitCond(lk, link->cv, [&] { return link->state == Link::kJoined; });
  if (link->state != Link::kJoined) {
    link->state = Link::kAbandoned;
    lk.unlock();
    forget(link->id);
    (void)conn->write(closingResponse(errorResponse(504, "peer did not answer")));
    return;
  }
  lk.unlock();
  std::shared_ptr<Conn> acceptor = link->acceptor;
  // The dialler's 101 goes out before any byte of the peer can reach it.
  bool ok = !conn->write(kSwitching) && !acceptor->write(kSwitching);
  lk.lock();
  link->dialer = conn;
  link->ready = ok;
  link->failed = !ok;
  link->cv.notify_all();
  lk.unlock();
  if (!ok) return;

  pipeBytes(*conn, leftover, *acceptor);
  lk.lock();
  finishDirection(ctx, lk, link->finished, link->cv);
}

void Relay::runAccept(const Context& ctx, const std::shared_ptr<Link>& link, const std::shared_ptr<Conn>& conn,
                      std::string leftover) {
  std::unique_lock<std::mutex> lk(link->mu);
  if (link->state == Link::kAbandoned) {
    lk.unlock();
    (void)conn->write(closingResponse(errorResponse(404, "unknown link")));
    return;
  }
  link->acceptor = conn;
  link->state = Link::kJoined;
  link->cv.notify_all();
  ctx.waitCond(lk, link->cv, [&] { return link->ready || link->failed; });
  if (!link->ready) return;
  lk.unlock();

  pipeBytes(*conn, leftover, *link->dialer);
  lk.lock();
  finishDirection(ctx, lk, link->finished, link->cv);
}

}  // namespace tr::testbed
