/*
 * Runs the Engine's lifecycle. Start loads the saved State and launches one runner thread per
 * membership, and launch gives each runner its own cancelable context and an initial status. stop
 * cancels a runner, waits for its done signal and joins its thread. SetPaused saves the flag and
 * then restarts the runner, while RerunSetup queues setup runs on tasks_. State and the runner map
 * are touched only under mu, and ids are copied out first so that launch and stop run without it.
 */
#include "agent/engine/engine.h"

#include <cstdarg>

#include "common/strings.h"
#include "common/version.h"

namespace tr::agent {

void doneSignal::complete() {
  {
    std::lock_guard<std::mutex> g(mu);
    done = true;
  }
  // done is set under mu, so a waiter checking its predicate cannot miss the notification.
  cv.notify_all();
}

void doneSignal::wait() {
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return done; });
}

Engine::Engine(std::string dir, LogFunc logf, EngineOptions opts)
    : dir_(std::move(dir)), log_(std::move(logf)), opts_(std::move(opts)), store(dir_) {
  // Null options are replaced, so clock() and platform() can always dereference.
  if (opts_.clock == nullptr) opts_.clock = &realClock();
  if (opts_.platform == nullptr) opts_.platform = &systemPlatform();
  st.Version = 2;
}

Engine::~Engine() {
  Stop();
  waitTasks();  // setup runs and leaves still under way
  Stop();       // nothing restarts runners, but never leave a thread unjoined
}

void Engine::waitTasks() { tasks_.wait(); }

void Engine::logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = vstrprintf(fmt, ap);
  va_end(ap);
  // An empty LogFunc silently drops the line.
  if (log_) log_(line);
}

std::string Engine::version() const { return opts_.version.empty() ? std::string(kVersion) : opts_.version; }

Error Engine::Start() {
  auto loaded = store.Load();
  if (!loaded.ok()) return wrap(loaded.error(), "reading saved state");
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> g(mu);
    st = std::move(*loaded);
    for (const auto& m : st.Memberships) ids.push_back(m.ID);
  }
  // launch takes mu itself, and std::mutex is not recursive, so it must be called after the lock
  // is released.
  for (const auto& id : ids) launch(id);
  return Error();
}

void Engine::Stop() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& [id, r] : runs) ids.push_back(id);
  }
  // stop waits for runner threads, which may need mu while ending, so mu must not be held here.
  for (const auto& id : ids) stop(id);
}

void Engine::launch(const std::string& id) {
  std::lock_guard<std::mutex> g(mu);
  // A second launch for a running id does nothing.
  if (runs.count(id) != 0) return;
  auto r = std::make_shared<runner>();
  r->id = id;
  r->ctx = Context::withCancel(Context::background());  // not tied to any caller
  r->status.Phase = "starting";
  r->status.Message = kConnecting;
  // A paused membership starts from a fresh Status with Phase "paused" and no connecting message.
  if (const Membership* m = st.find(id); m != nullptr && m->Paused) {
    r->status = Status{};
    r->status.Phase = "paused";
  }
  runs[id] = r;
  // The thread captures the shared_ptr, so the runner stays alive after stop removes it from runs.
  r->task = std::thread([this, r] {
    run(r->ctx, r);
    r->done->complete();
  });
}

void Engine::stop(const std::string& id) {
  runnerPtr r;
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = runs.find(id);
    if (it == runs.end()) return;
    r = it->second;
    // Erased before cancelling, so a following launch of this id creates a new runner.
    runs.erase(it);
  }
  r->ctx.cancel();
  if (r->task.get_id() == std::this_thread::get_id()) {
    // A runner cannot wait for itself; it ends once this call returns.
    r->task.detach();
    return;
  }
  r->done->wait();
  if (r->task.joinable()) r->task.join();
}

std::optional<Membership> Engine::membership(const std::string& id) {
  std::lock_guard<std::mutex> g(mu);
  const Membership* m = st.find(id);
  if (m == nullptr) return std::nullopt;
  // A copy, so callers can use it without holding mu.
  return *m;
}

void Engine::setStatus(const runnerPtr& r, const std::function<void(Status&)>& change) {
  std::lock_guard<std::mutex> g(mu);
  change(r->status);
}

void Engine::removeLocked(const std::string& id) {
  // Takes no lock; the caller holds mu, as Join does. It removes every entry with this id.
  std::erase_if(st.Memberships, [&](const Membership& m) { return m.ID == id; });
}

runnerPtr Engine::runnerFor(const std::string& id) {
  std::lock_guard<std::mutex> g(mu);
  auto it = runs.find(id);
  return it == runs.end() ? nullptr : it->second;
}

Error Engine::SetPaused(const std::string& id, bool paused) {
  std::string business;
  {
    std::lock_guard<std::mutex> g(mu);
    Membership* m = st.find(id);
    if (m == nullptr) return Error("this device isn't part of that business");
    // No change means success, with nothing saved and no restart.
    if (m->Paused == paused) return Error();
    m->Paused = paused;
    if (Error err = store.Save(st)) return err;
    business = m->BusinessName;
  }
  // A restart lets launch seed the status from the new Paused flag; it happens only after a
  // successful save.
  stop(id);
  launch(id);
  logf(paused ? "[%s] switched off for %s" : "[%s] switched on for %s", id.c_str(), business.c_str());
  return Error();
}

void Engine::RerunSetup(const std::string& id) {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& m : st.Memberships)
      if (id.empty() || m.ID == id) ids.push_back(m.ID);
  }
  // Each run uses a background context, so Stop does not cancel it; the destructor's waitTasks
  // waits for it.
  for (const auto& one : ids) tasks_.go([this, one] { runSetup(Context::background(), one); });
}

}  // namespace tr::agent
