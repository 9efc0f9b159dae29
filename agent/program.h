// The service program of `run`: the object the service manager starts and
// stops. Start-up protects the agent directory, makes sure of the
// administrator token, builds the API, starts the engine and serves the API;
// shutdown gives the API at most 5 seconds, then stops the runners.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/api.h"
#include "agent/engine/engine.h"
#include "agent/service_manager.h"
#include "common/log.h"

namespace tr::agent {

struct ProgramOptions {
  APIOptions api;
  std::function<std::string()> address;      // null: apiAddr() at the moment of listening
  std::chrono::milliseconds stopGrace{5000};  // for running requests at shutdown
};

class program : public ServiceProgram {
 public:
  program(std::string dir, std::unique_ptr<Engine> engine, Logger& logger, ProgramOptions opts = {});
  ~program() override;

  Error Start() override;  // starts serve as a task; always succeeds
  Error Stop() override;   // always succeeds
  void serve();

  Engine& engine() { return *engine_; }
  // The API server once serve has made it (tests wait on it); null before.
  APIServer* api();

 private:
  void settle();

  const std::string dir_;
  std::unique_ptr<Engine> engine_;
  Logger& logger_;
  ProgramOptions opts_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<APIServer> api_;  // guarded by mu_; set once by serve
  bool stopping_ = false;           // guarded by mu_: serve starts nothing more
  bool settled_ = false;            // guarded by mu_: serve is past starting the engine
  std::thread serveTask_;           // owned here; joined by Stop or the destructor
};

// Makes dir (and its parents) with mode 0700 and sets it to 0700.
Error protectDir(const std::string& dir);

// Makes the engine of `run`, given the agent directory and the log.
using EngineFactory = std::function<std::unique_ptr<Engine>(const std::string& dir, LogFunc logf)>;

// The `run` command: opens the log, creates the engine and the program, and
// runs them until a termination signal. Gives the exit code.
int runService(const std::string& dir, const EngineFactory& newEngine);

}  // namespace tr::agent
