// The whole system as programs for the crash and load tests: the testbed's
// coordination server and portal, agents run with `tessaroute-agent run`
// (each in a directory of its own, on an API port of its own) and an echo
// server standing in for the main server's port.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "common/net.h"
#include "tests/e2e/harness.h"

namespace tr::e2e {

// Coordinator and portal, started in root; stopped by the destructor.
class Testbed {
 public:
  explicit Testbed(std::string root);
  ~Testbed();
  // Both answer; "" or why not.
  std::string ready();
  std::string portalURL() const { return portalURL_; }
  // The portal's admin interface: POST (or GET without a body).
  HttpResponse admin(const std::string& method, const std::string& path, const std::string& body = "");
  Error createBusiness(const std::string& id, const std::string& name, const std::vector<int>& ports);
  // A one-time device code for a new site of the business.
  std::string issueCode(const std::string& business, const std::string& site, const std::string& role);
  std::string logs() const;

 private:
  std::string root_, coordURL_, portalURL_;
  std::unique_ptr<Child> coord_, portal_;
};

// One `tessaroute-agent run`, restartable, killable.
class AgentProcess {
 public:
  AgentProcess(std::string root, std::string name);
  ~AgentProcess();
  // Starts the program and waits until its API answers.
  bool start(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void kill();   // SIGKILL, then reaped
  int stop();    // SIGTERM: the exit code
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  const std::string& dir() const { return dir_; }
  std::string log() const;

  // A call of the local API as the app (or, with admin, the administrator
  // command) makes it; body is JSON or empty.
  Result<HttpResponse> call(const std::string& method, const std::string& path, const std::string& body = "",
                            bool admin = false, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The status answer, or null when the API does not answer well.
  json::Value status() const;
  // Joins through the API with the administrator token; the answer's JSON.
  json::Value join(const std::string& portal, const std::string& business, const std::string& code) const;

 private:
  std::string root_, name_, dir_, api_;
  std::unique_ptr<Child> proc_;
  int starts_ = 0;
};

// Echoes every connection on 127.0.0.1:port until destroyed.
class EchoServer {
 public:
  explicit EchoServer(int port);
  ~EchoServer();
  bool ok() const { return ln_ != nullptr; }

 private:
  std::shared_ptr<Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
};

// A main-server port p for which p and p+10000 (the branch's forward) are free.
int freeServicePort();
// The memberships of a status answer (an empty array when there are none).
json::Value memberships(const json::Value& status);
// The resident memory (KiB), thread count and open descriptors of a process.
struct ProcessUse {
  long rssKiB = -1;
  long threads = -1;
  long fds = -1;
};
ProcessUse processUse(pid_t pid);

}  // namespace tr::e2e
