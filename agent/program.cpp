#include "agent/program.h"

#include <cerrno>
#include <sys/stat.h>

#include "agent/admin_token.h"
#include "agent/paths.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/version.h"

namespace tr::agent {

Error protectDir(const std::string& dir) {
  if (Error err = mkdirAll(dir, 0700)) return err;
  // An existing directory keeps its mode through mkdirAll: set it.
  if (::chmod(dir.c_str(), 0700) != 0) return sysError("chmod " + dir, errno);
  return Error();
}

program::program(std::string dir, std::unique_ptr<Engine> engine, Logger& logger, ProgramOptions opts)
    : dir_(std::move(dir)), engine_(std::move(engine)), logger_(logger), opts_(std::move(opts)) {}

program::~program() {
  Stop();
}

APIServer* program::api() {
  std::lock_guard<std::mutex> g(mu_);
  return api_.get();
}

Error program::Start() {
  std::lock_guard<std::mutex> g(mu_);
  if (!serveTask_.joinable() && !stopping_) serveTask_ = std::thread([this] { serve(); });
  return Error();
}

void program::settle() {
  std::lock_guard<std::mutex> g(mu_);
  settled_ = true;
  cv_.notify_all();
}

void program::serve() {
  if (Error err = protectDir(dir_)) logger_.logf("protecting %s: %s", dir_.c_str(), err.message().c_str());
  std::string token;
  if (Result<std::string> t = ensureAdminToken(dir_); t.ok()) {
    token = *t;
  } else {
    logger_.logf("admin token: %s", t.error().message().c_str());
  }
  APIServer* server = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) {
      settled_ = true;
      cv_.notify_all();
      return;
    }
    api_ = newAPIServer(*engine_, token, opts_.api);
    server = api_.get();
  }
  // The API is served even when the saved state cannot be read.
  if (Error err = engine_->Start()) logger_.logf("start: %s", err.message().c_str());
  settle();

  std::string addr = opts_.address ? opts_.address() : apiAddr();
  std::string version = opts_.api.version.empty() ? kVersion : opts_.api.version;
  logger_.logf("Tessaroute service %s listening on http://%s", version.c_str(), addr.c_str());
  Error err = server->listenAndServe(addr);
  if (err && !err.is(kClosed)) logger_.logf("local API: %s", err.message().c_str());
}

Error program::Stop() {
  std::thread task;
  APIServer* server = nullptr;
  bool started = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_ && !serveTask_.joinable()) return Error();  // stopped before
    stopping_ = true;
    started = serveTask_.joinable();
    server = api_.get();
  }
  if (server != nullptr) server->shutdown(opts_.stopGrace);
  if (started) {
    // An engine that serve is still starting must be up before it is stopped.
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return settled_; });
  }
  engine_->Stop();
  {
    std::lock_guard<std::mutex> g(mu_);
    task = std::move(serveTask_);
  }
  if (task.joinable()) task.join();
  return Error();
}

int runService(const std::string& dir, const EngineFactory& newEngine) {
  // Before any thread starts, so that only the signal wait receives them.
  blockTerminationSignals();
  Logger logger(dir);
  std::unique_ptr<Engine> engine = newEngine(dir, logger.func());
  program prog(dir, std::move(engine), logger);
  // The service is defined by the running program's path; without it there
  // is no service to run.
  if (Result<std::string> exe = executablePath(); !exe.ok()) {
    logger.log(exe.error().message());
    return 1;
  }
  if (Error err = runUntilSignal(prog)) {
    logger.log(err.message());
    return 1;
  }
  return 0;
}

}  // namespace tr::agent
