// One private-network session of a membership that is switched on: start the
// node, go online, forget the one-time key, open the forwards, run the setup
// checks and report to the portal until stopped or removed.
#include "agent/engine/engine.h"
#include "agent/engine/ticker.h"

namespace tr::agent {
namespace {

bool refusedKey(const std::string& text) {
  return text.find("invalid key") != std::string::npos || text.find("already used") != std::string::npos;
}

// Makes and starts the membership's node. A key refused as spent may have
// been spent by this very node: when the agent ends (killed, power lost)
// after the node registered but before the key was erased from the state
// file, the next start holds the key again. The node's stored registration
// is then the way back, so a refused key is followed by one start without it.
Result<std::shared_ptr<PrivateNode>> startNode(const Context& ctx, const NodeFactory& factory, NodeOptions o,
                                               std::chrono::milliseconds limit) {
  std::shared_ptr<PrivateNode> node = factory ? factory(o) : nullptr;
  if (!node) return Error("can't connect to the private network: no private-network node available");
  Error err = node->start(Context::withTimeout(ctx, limit));
  if (!err) return node;
  node->close();
  if (refusedKey(err.message()) && !o.authKey.empty() && !ctx.done()) {
    o.authKey.clear();
    if (std::shared_ptr<PrivateNode> resumed = factory(o)) {
      if (!resumed->start(Context::withTimeout(ctx, limit))) return resumed;
      resumed->close();
    }
  }
  if (refusedKey(err.message())) return Error("the device code was already used or has expired; ask for a new one");
  return wrap(err, "can't connect to the private network");
}

}  // namespace

Error Engine::session(const Context& ctx, const runnerPtr& r) {
  auto m = membership(r->id);
  if (!m) return Error("membership removed");

  NodeOptions o;
  o.stateDir = nodeDir(dir_, m->ID);
  o.hostname = m->Hostname;
  o.controlURL = m->LoginServer;
  o.authKey = m->AuthKey;
  std::string prefix = "[" + m->ID + "] ";
  o.userLog = [this, prefix](const std::string& line) {
    if (log_) log_(prefix + line);
  };
  auto started = startNode(ctx, opts_.nodeFactory, o, opts_.nodeStartTimeout);
  if (!started.ok()) return started.error();
  std::shared_ptr<PrivateNode> node = *started;
  if (ctx.done()) {
    // Stopped just as the node came up: nothing more to do with it.
    node->close();
    return Error();
  }
  std::string ip = node->ipv4();

  {
    std::lock_guard<std::mutex> g(mu);
    r->srv = node;
    if (Membership* cur = st.find(m->ID); cur != nullptr && !cur->AuthKey.empty()) {
      // Spent: later sessions resume from the node's state directory.
      cur->AuthKey.clear();
      (void)store.Save(st);  // a failed save is written by the next one
    }
    r->status.Phase = "online";
    r->status.Message.clear();
    r->status.IP = ip;
  }
  logf("[%s] online as %s at %s", m->ID.c_str(), m->Hostname.c_str(), ip.c_str());

  if (Error ferr = applyForwards(ctx, r, *m)) logf("[%s] forwards: %s", m->ID.c_str(), ferr.message().c_str());
  std::string id = m->ID;
  tasks_.go([this, ctx, id] { runSetup(ctx, id); });

  ticker tick(clock(), opts_.heartbeatInterval);
  bool left = heartbeat(ctx, r);
  while (!left) {
    if (!tick.wait(ctx)) return Error();
    left = heartbeat(ctx, r);
  }
  // The leave stops this very runner, so it runs as a task of its own.
  tasks_.go([this, id] {
    if (Error lerr = Leave(Context::background(), id)) logf("[%s] leave: %s", id.c_str(), lerr.message().c_str());
  });
  return Error();
}

}  // namespace tr::agent
