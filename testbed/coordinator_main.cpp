// tessaroute-coordinator: the reference coordination server with its relay.
#include <cstdio>

#include "common/log.h"
#include "common/net.h"
#include "testbed/coordinator.h"
#include "testbed/flags.h"
#include "testbed/stop_signals.h"

using namespace tr;
using namespace tr::testbed;

int main(int argc, char** argv) {
  // The listen address defaults to loopback. The state directory and the secret start empty until
  // flags or the environment fill them.
  std::string listen = "127.0.0.1:47880", stateDir, secret;
  Flags flags("tessaroute-coordinator");
  flags.add("listen", &listen, "address to serve on, host:port (port 0 picks a free one)");
  flags.add("state-dir", &stateDir, "directory of the server's state (created, mode 0700); required");
  flags.add("admin-secret", &secret, "secret that the admin route asks for; without it no keys are issued",
            "TESSAROUTE_COORDINATOR_SECRET");
  if (Error e = flags.parse(argc, argv)) {
    // Flags::parse signals --help with the message "help": usage goes to stdout with exit 0, and
    // any other error goes to stderr with exit 2.
    bool help = e.message() == "help";
    std::fprintf(help ? stdout : stderr, "%s%s", help ? "" : ("tessaroute-coordinator: " + e.message() + "\n").c_str(),
                 flags.usage().c_str());
    return help ? 0 : 2;
  }
  if (stateDir.empty()) {
    std::fprintf(stderr, "tessaroute-coordinator: --state-dir is required\n%s", flags.usage().c_str());
    return 2;
  }
  std::string host;
  int port = 0;
  if (Error e = splitHostPort(listen, host, port)) {
    std::fprintf(stderr, "tessaroute-coordinator: --listen: %s\n", e.message().c_str());
    return 2;
  }

  // This runs before start(), which launches the front's threads.
  blockStopSignals();
  Logger logger;
  CoordinatorOptions opts;
  opts.stateDir = stateDir;
  opts.adminSecret = secret;
  opts.log = logger.func();
  Coordinator server(opts);
  if (Error e = server.start(host, port)) {
    logger.log("tessaroute-coordinator: " + e.message());
    return 1;
  }
  if (secret.empty()) logger.log("no admin secret set: the admin route refuses every request");
  // Flushed at once, so a program reading this output sees the chosen address even when the port
  // was picked.
  std::printf("tessaroute-coordinator listening on %s\n", server.url().c_str());
  std::fflush(stdout);
  // Blocks until a stop signal arrives; stop() then closes the listener and live connections
  // before the program exits.
  int sig = waitForStopSignal();
  logger.logf("stopping (signal %d)", sig);
  server.stop();
  return 0;
}
