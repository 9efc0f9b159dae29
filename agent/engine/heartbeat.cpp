// One heartbeat: probe the main server through the private network (branches),
// report to the portal, and take in its answer: a new configuration, or the
// news that this device was removed.
#include "agent/engine/engine.h"
#include "agent/engine/secrets.h"
#include "agent/portal.h"

namespace tr::agent {
namespace {

template <class T>
bool sameList(const List<T>& a, const List<T>& b) {
  return a.isNull() == b.isNull() && static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
}

// Equal but for the machine list and the server's online flag, which the
// portal changes all the time and which need nothing done.
bool sameIgnoringLiveness(Config a, Config b) {
  a.Machines = b.Machines;
  a.ServerOnline = b.ServerOnline;
  return a == b;
}

// What the setup checks depend on.
bool sameSetup(const Config& a, const Config& b) {
  return sameList(a.BackupPaths, b.BackupPaths) && a.ServerAddress == b.ServerAddress && a.ServerName == b.ServerName;
}

// Whether the main server's first port answers through the private network.
bool probe(const Context& ctx, PrivateNode& node, const Config& cfg) {
  auto conn = node.dial(ctx, joinHostPort(cfg.ServerAddress, static_cast<int>(cfg.Ports.front())));
  if (!conn.ok()) return false;
  (*conn)->close();
  return true;
}

}  // namespace

bool Engine::heartbeat(const Context& ctx, const runnerPtr& r) {
  auto m = membership(r->id);
  if (!m) return false;
  std::shared_ptr<PrivateNode> node;
  Status status;
  {
    std::lock_guard<std::mutex> g(mu);
    node = r->srv;
    status = r->status;
  }

  const Config& cfg = m->config;
  std::optional<bool> reachable;
  if (m->Role == "branch" && node && !cfg.ServerAddress.empty() && !cfg.Ports.empty())
    reachable = probe(Context::withTimeout(ctx, opts_.probeTimeout), *node, cfg);

  heartbeatRequest req;
  req.SiteID = m->SiteID;
  req.Secret = m->AgentSecret;
  req.IP = status.IP;
  req.Version = version();
  req.Online = status.Phase == "online";
  req.Paused = m->Paused;
  req.ServerReachable = reachable;
  req.Checks = status.Checks;
  auto answer = sendHeartbeat(Context::withTimeout(ctx, opts_.heartbeatTimeout), m->PortalURL, req);
  setStatus(r, [&](Status& s) { s.ServerReachable = reachable; });

  if (!answer.ok()) {
    if (isPortalError(answer.error(), 410)) {
      logf("[%s] the portal removed this device", m->ID.c_str());
      return true;
    }
    // A send cut short by the runner's own stop is no news.
    if (!ctx.done())
      logf("[%s] heartbeat: %s", m->ID.c_str(), withoutSecrets(answer.error().message(), *m).c_str());
    return false;
  }
  Time now = clock().now();
  setStatus(r, [&](Status& s) { s.LastHeartbeat = now; });
  if (answer->Left) return true;
  if (answer->config == cfg) return false;

  Config old;
  Membership updated;
  {
    std::lock_guard<std::mutex> g(mu);
    Membership* cur = st.find(m->ID);
    if (cur == nullptr) return false;
    old = cur->config;
    cur->config = answer->config;
    (void)store.Save(st);  // a failed save is written by the next one
    updated = *cur;
  }
  const Config& fresh = updated.config;
  if (sameIgnoringLiveness(old, fresh) || m->Paused) return false;

  logf("[%s] configuration updated by the portal", m->ID.c_str());
  if (!sameList(old.Ports, fresh.Ports) || old.ServerAddress != fresh.ServerAddress) {
    if (Error err = applyForwards(ctx, r, updated)) logf("[%s] forwards: %s", m->ID.c_str(), err.message().c_str());
  }
  if (!sameSetup(old, fresh)) {
    std::string id = m->ID;
    tasks_.go([this, ctx, id] { runSetup(ctx, id); });
  }
  return false;
}

}  // namespace tr::agent
