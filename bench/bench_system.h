// The system as the benchmarks run it: the testbed's coordination server and
// portal in this process, and agents as real `tessaroute-agent run`
// programs, each with a directory and an API port of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "common/error.h"
#include "common/json.h"
#include "testbed/coordinator.h"
#include "testbed/portal.h"

namespace tr::bench {

class Testbed {
 public:
  explicit Testbed(std::string root);
  ~Testbed();
  Error start();
  std::string portalURL() const { return portal_->url(); }
  // A business with the main server's ports, and a code for a new site of it.
  Error createBusiness(const std::string& id, const std::vector<int64_t>& ports);
  Result<std::string> issueCode(const std::string& business, const std::string& site, const std::string& role);

 private:
  std::string root_;
  std::unique_ptr<testbed::Coordinator> coord_;
  std::unique_ptr<testbed::Portal> portal_;
};

class Agent {
 public:
  Agent(std::string root, std::string name);
  // Starts `run`; gives the seconds until its API answered, or -1.
  double start();
  void stop() { proc_.reset(); }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  std::string apiURL() const { return "http://" + api_; }
  // Joins through the API with the administrator token: the membership id.
  Result<std::string> join(const std::string& portal, const std::string& business, const std::string& code);
  json::Value status() const;
  // Every membership of the status answer online.
  bool allOnline(size_t want) const;

 private:
  std::string root_, name_, dir_, api_;
  std::unique_ptr<Program> proc_;
};

// Joins agent to n new businesses (named prefix0, prefix1, …) as a branch
// without ports, waiting until all are online.
Error joinMany(Testbed& tb, Agent& agent, const std::string& prefix, int from, int to);

}  // namespace tr::bench
