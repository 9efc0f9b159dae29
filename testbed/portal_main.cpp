// tessaroute-portal: a business portal for tests and the demo.
#include <cstdio>

#include "common/http_client.h"
#include "common/log.h"
#include "common/net.h"
#include "testbed/flags.h"
#include "testbed/portal.h"
#include "testbed/stop_signals.h"

using namespace tr;
using namespace tr::testbed;

// Parses flags, requires the state directory and coordinator address, splits the listen address,
// then serves until a stop signal. Exits 0 on help or a clean stop, 2 on a usage error and 1 when
// the portal can't start.
int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:47890";
  PortalOptions opts;
  Flags flags("tessaroute-portal");
  flags.add("listen", &listen, "address to serve on, host:port (port 0 picks a free one)");
  flags.add("state-dir", &opts.stateDir, "directory of the portal's state (created, mode 0700); required");
  flags.add("coordinator", &opts.coordinatorURL,
            "address of the coordination server, e.g. http://127.0.0.1:47880; required");
  flags.add("coordinator-secret", &opts.coordinatorSecret, "the coordination server's admin secret",
            "TESSAROUTE_COORDINATOR_SECRET");
  flags.add("admin-secret", &opts.adminSecret, "secret of the portal's admin interface; without it the interface is off",
            "TESSAROUTE_PORTAL_SECRET");
  flags.add("app-version", &opts.appVersion, "version that /api/app/latest announces");
  flags.add("mac-url", &opts.macURL, "download address of the Mac app in /api/app/latest (default <public-url>/downloads/…)");
  flags.add("windows-url", &opts.windowsURL, "download address of the Windows edition in /api/app/latest");
  flags.add("public-url", &opts.publicURL, "the portal's own address as users reach it (default http://<Host>)");
  if (Error e = flags.parse(argc, argv)) {
    // parse reports a help request as the error "help"; usage then goes to stdout with exit 0 and
    // no error line.
    bool help = e.message() == "help";
    std::fprintf(help ? stdout : stderr, "%s%s", help ? "" : ("tessaroute-portal: " + e.message() + "\n").c_str(),
                 flags.usage().c_str());
    return help ? 0 : 2;
  }
  // Both are checked in this order; only the first missing one is reported.
  for (auto [value, name] : {std::pair{&opts.stateDir, "--state-dir"}, std::pair{&opts.coordinatorURL, "--coordinator"}}) {
    if (value->empty()) {
      std::fprintf(stderr, "tessaroute-portal: %s is required\n%s", name, flags.usage().c_str());
      return 2;
    }
  }
  std::string host;
  int port = 0;
  if (Error e = splitHostPort(listen, host, port)) {
    std::fprintf(stderr, "tessaroute-portal: --listen: %s\n", e.message().c_str());
    return 2;
  }

  // Called before the portal starts any thread; waitForStopSignal below then waits for one of
  // these signals.
  blockStopSignals();
  httpGlobalInit();
  Logger logger;
  opts.log = logger.func();
  Portal portal(opts);
  if (Error e = portal.start(host, port)) {
    logger.log("tessaroute-portal: " + e.message());
    return 1;
  }
  // Missing secrets only warn; the portal still runs, refusing admin requests or failing joins.
  if (opts.adminSecret.empty()) logger.log("no admin secret set: the admin interface refuses every request");
  if (opts.coordinatorSecret.empty()) logger.log("no coordinator secret set: joins will fail");
  std::printf("tessaroute-portal listening on %s\n", portal.url().c_str());
  std::fflush(stdout);
  int sig = waitForStopSignal();
  logger.logf("stopping (signal %d)", sig);
  portal.stop();
  return 0;
}
