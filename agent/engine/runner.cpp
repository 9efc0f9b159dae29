// The body of a runner's task: sessions with a growing retry delay for a
// membership that is switched on, heartbeats alone for one that is off.
#include <chrono>

#include "agent/engine/engine.h"
#include "agent/engine/secrets.h"
#include "agent/engine/ticker.h"

namespace tr::agent {

using namespace std::chrono_literals;

void Engine::run(const Context& ctx, const runnerPtr& r) {
  if (auto m = membership(r->id); m && m->Paused) {
    pausedLoop(ctx, r);
    return;
  }
  // 5, 10, 20, 40, 80, then 160 s for good: the doubling stops once the
  // delay has reached 120 s, and it is never reset within one runner.
  std::chrono::seconds delay = 5s;
  while (!ctx.done()) {
    Error err = session(ctx, r);
    if (ctx.done()) break;
    std::string message = "Disconnected";
    if (err) {
      auto m = membership(r->id);
      message = m ? withoutSecrets(err.message(), *m) : err.message();
      logf("[%s] session ended: %s", r->id.c_str(), message.c_str());
    }
    setStatus(r, [&](Status& s) {
      s.Phase = "error";
      s.Message = message;
    });
    clock().sleep(ctx, delay);
    if (delay < 120s) delay *= 2;
  }
  closeListeners(r);
  std::shared_ptr<PrivateNode> node;
  {
    std::lock_guard<std::mutex> g(mu);
    node.swap(r->srv);
  }
  // Closed outside mu: closing waits for the node's own threads.
  if (node) node->close();
}

void Engine::pausedLoop(const Context& ctx, const runnerPtr& r) {
  setStatus(r, [](Status& s) {
    s = Status{};
    s.Phase = "paused";
  });
  ticker tick(clock(), opts_.heartbeatInterval);
  bool left = heartbeat(ctx, r);
  while (!left) {
    if (!tick.wait(ctx)) return;
    left = heartbeat(ctx, r);
  }
  // The leave stops this very runner, so it runs as a task of its own.
  std::string id = r->id;
  tasks_.go([this, id] {
    if (Error err = Leave(Context::background(), id)) logf("[%s] leave: %s", id.c_str(), err.message().c_str());
  });
}

}  // namespace tr::agent
