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

#if __has_include("privnet/node.h")
#include "privnet/node.h"
#define TR_HAVE_PRIVNET 1
#endif

namespace {

tr::NodeFactory nodeFactory() {
#ifdef TR_HAVE_PRIVNET
  return tr::privnet::makeNodeFactory();
#else
  // TODO: until the private-network node lands, every session fails to start.
  class unavailableNode : public tr::PrivateNode {
   public:
    tr::Error start(const tr::Context&) override { return tr::Error("the private-network node is not built in"); }
    std::string ipv4() const override { return ""; }
    std::string ipv6() const override { return ""; }
    tr::Result<std::shared_ptr<tr::Conn>> dial(const tr::Context&, const std::string&) override {
      return tr::Error("the private-network node is not built in");
    }
    tr::Result<std::shared_ptr<tr::Listener>> listen(int) override {
      return tr::Error("the private-network node is not built in");
    }
    tr::Error logout(const tr::Context&) override { return tr::Error(); }
    void close() override {}
  };
  return [](const tr::NodeOptions&) { return std::make_shared<unavailableNode>(); };
#endif
}

}  // namespace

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
    opts.nodeFactory = nodeFactory();
    return std::make_unique<tr::agent::Engine>(dir, std::move(logf), std::move(opts));
  };
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tr::agent::runCommandLine(args, cl);
}
