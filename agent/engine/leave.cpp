// Leaving a business: tell the portal, give up the node's place on the
// private network, stop the runner and forget the membership and its files.
#include "agent/engine/engine.h"
#include "agent/portal.h"
#include "agent/setup_unix.h"
#include "common/fs.h"

namespace tr::agent {

Error Engine::Leave(const Context& ctx, const std::string& id) {
  std::optional<Membership> m = membership(id);
  if (!m) return Error("this device isn't part of that business");

  std::shared_ptr<PrivateNode> node;
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = runs.find(id);
    if (it != runs.end()) node = it->second->srv;
  }

  // The portal may be unreachable: the leave still completes on this device.
  {
    Context pctx = Context::withTimeout(ctx, opts_.leaveTimeout);
    if (Error err = leavePortal(pctx, m->PortalURL, m->SiteID, m->AgentSecret))
      logf("[%s] telling the portal: %s", id.c_str(), err.message().c_str());
  }
  if (node) {
    Context lctx = Context::withTimeout(ctx, opts_.leaveTimeout);
    (void)node->logout(lctx);
  }
  node.reset();

  stop(id);
  if (m->Role == "branch") removeBranchShortcuts(platform(), *m);
  removeAll(nodeDir(dir_, id));

  Error saveErr;
  {
    std::lock_guard<std::mutex> g(mu);
    removeLocked(id);
    saveErr = store.Save(st);
  }
  logf("left %s", m->BusinessName.c_str());
  return saveErr;
}

}  // namespace tr::agent
