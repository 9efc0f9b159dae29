// tessaroute-agent: builds the real parts (the system's service manager and
// command runner, the engine with the private-network node) and hands the
// command line to them.
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "agent/cli.h"
#include "agent/engine/engine.h"
#include "agent/install.h"
#include "agent/service_manager.h"
#include "common/http_client.h"
#include "common/process.h"
#include "privnet/node.h"

int main(int argc, char** argv) {
  // A peer that closes early must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);
  tr::httpGlobalInit();

  std::unique_ptr<tr::agent::ServiceManager> services = tr::agent::systemServiceManager(tr::systemRunner());
  tr::agent::Installer installer(*services);
  tr::agent::CommandLine cl;
  cl.installer = &installer;
  cl.newEngine = [](const std::string& dir, tr::LogFunc logf) {
    tr::agent::EngineOptions opts;
    opts.nodeFactory = tr::privnet::makeNodeFactory();
    return std::make_unique<tr::agent::Engine>(dir, std::move(logf), std::move(opts));
  };
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tr::agent::runCommandLine(args, cl);
}
