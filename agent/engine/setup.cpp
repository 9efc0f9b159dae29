// Setup checks: prepare this computer for its role in a business and report
// the outcome as named checks in the runner's status.
#include "agent/engine/engine.h"

namespace tr::agent {

Error setupServer(const Membership&) { return Error("a main server must be a Windows PC"); }

void Engine::runSetup(const Context&, const std::string& id) {
  runnerPtr r;
  Membership m;
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = runs.find(id);
    const Membership* found = st.find(id);
    // A request that arrives while a run is in progress is dropped, not queued.
    if (it == runs.end() || found == nullptr || it->second->status.SetupRunning) return;
    r = it->second;
    m = *found;
    r->status.SetupRunning = true;
  }
  Error err;
  if (m.Role == "server") err = setupServer(m);
  List<Check> checks;
  if (err) {
    checks.push_back(Check{"Setup", false, err.message()});
    logf("[%s] setup: %s", id.c_str(), err.message().c_str());
  }
  setStatus(r, [&](Status& s) {
    s.Checks = checks;
    s.SetupRunning = false;
  });
}

}  // namespace tr::agent
