// The membership engine: owns the in-memory State, one runner per membership
// (a long-lived task that keeps that membership connected), and each
// runner's live Status. The local API and the service program drive it.
//
// Lock order: the engine's mu first, the state store's own lock second.
// mu is never held while talking to the portal, starting a node, probing,
// dialling, logging or waiting for a runner.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine/status.h"
#include "agent/platform.h"
#include "agent/state.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/log.h"
#include "common/net.h"
#include "common/private_node.h"
#include "common/tasks.h"

namespace tr::agent {

// Everything the engine reaches outside itself, so tests can stand in.
struct EngineOptions {
  NodeFactory nodeFactory;                     // required: makes a membership's node
  Clock* clock = nullptr;                      // retry waits and heartbeat ticks; null = real
  Platform* platform = nullptr;                // loopback aliases, user at the screen; null = real
  std::string version;                         // empty = the build's version
  std::chrono::milliseconds nodeStartTimeout{120000};
  std::chrono::milliseconds probeTimeout{6000};
  std::chrono::milliseconds heartbeatTimeout{20000};
  std::chrono::milliseconds leaveTimeout{10000};
  std::chrono::milliseconds dialTimeout{20000};  // forwards: set-up of each connection
  std::chrono::milliseconds heartbeatInterval{30000};
};

// Completed exactly once, when a runner's task has finished.
struct doneSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void complete();
  void wait();
};

struct runner {
  std::string id;
  Context ctx;  // the stop signal: ctx.cancel() fires it
  std::shared_ptr<doneSignal> done = std::make_shared<doneSignal>();
  std::thread task;
  // Guarded by the engine's mu:
  std::shared_ptr<PrivateNode> srv;
  std::vector<std::shared_ptr<Listener>> listeners;
  Status status;
  // Accept loops of the forwards (each owns its connections' tasks); joined
  // by closeListeners once the runner's stop signal has fired.
  std::shared_ptr<TaskGroup> forwardTasks = std::make_shared<TaskGroup>();
};
using runnerPtr = std::shared_ptr<runner>;

class Engine {
 public:
  // newEngine: reads nothing from disk.
  Engine(std::string dir, LogFunc logf, EngineOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Error Start();
  void Stop();
  Error SetPaused(const std::string& id, bool paused);
  void RerunSetup(const std::string& id);
  std::vector<MemberView> Snapshot();
  Result<MemberView> Join(const Context& ctx, const std::string& portal, const std::string& businessID,
                          const std::string& code, const std::string& deviceName);
  Error Leave(const Context& ctx, const std::string& id);

  const std::string& dir() const { return dir_; }

  // The operations below are the engine's own; they are public so that the
  // engine's tests can drive them one at a time.
  void launch(const std::string& id);
  void stop(const std::string& id);
  std::optional<Membership> membership(const std::string& id);
  void setStatus(const runnerPtr& r, const std::function<void(Status&)>& change);
  void removeLocked(const std::string& id);
  void run(const Context& ctx, const runnerPtr& r);
  void pausedLoop(const Context& ctx, const runnerPtr& r);
  Error session(const Context& ctx, const runnerPtr& r);
  bool heartbeat(const Context& ctx, const runnerPtr& r);
  Error applyForwards(const Context& ctx, const runnerPtr& r, const Membership& m);
  void closeListeners(const runnerPtr& r);  // takes mu itself
  void runSetup(const Context& ctx, const std::string& id);
  runnerPtr runnerFor(const std::string& id);  // the running runner, or null
  // Waits for the setup runs and leaves started so far to end.
  void waitTasks();

 private:
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  Clock& clock() { return *opts_.clock; }
  Platform& platform() { return *opts_.platform; }
  std::string version() const;

  std::string dir_;
  LogFunc log_;
  EngineOptions opts_;
  stateStore store;
  std::mutex mu;
  State st;                                  // guarded by mu
  std::map<std::string, runnerPtr> runs;     // guarded by mu
  TaskGroup tasks_;  // setup runs and leaves started by runners
};

// Loopback host of a membership's branch forwards: slot 0 → 127.0.0.1,
// slot n → 127.0.0.(n+1).
std::string loopbackHost(int64_t slot);
// Local port of a branch forward for main-server port p.
int localPortFor(int64_t p);
// Serves ln until accepting fails: each connection is piped to what dial gives.
using DialFunc = std::function<Result<std::shared_ptr<Conn>>(const Context&)>;
void acceptLoop(const Context& ctx, std::shared_ptr<Listener> ln, DialFunc dial, LogFunc logf);
// The same with the dial's set-up deadline given (20 s above).
void acceptLoop(const Context& ctx, std::shared_ptr<Listener> ln, DialFunc dial, LogFunc logf,
                std::chrono::milliseconds dialTimeout);
// Copies both ways with half-close until both directions have ended.
void pipe(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b);
// The platform's preparation of a main server; on this platform always an error.
Error setupServer(const Membership& m);

}  // namespace tr::agent
