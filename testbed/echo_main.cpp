// tessaroute-echo: stands in for a main server's service (its Remote Desktop
// port) in the demo: every connection gets its own bytes back.
#include <csignal>
#include <cstdio>
#include <thread>

#include "common/net.h"
#include "testbed/flags.h"

using namespace tr;

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes a write to a closed peer come back as an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string listen = "127.0.0.1:3389";
  testbed::Flags flags("tessaroute-echo");
  flags.add("listen", &listen, "address to serve on, host:port");
  if (Error e = flags.parse(argc, argv)) {
    std::fprintf(stderr, "tessaroute-echo: %s\n%s", e.message().c_str(), flags.usage().c_str());
    return 2;
  }
  std::string host;
  int port = 0;
  if (Error e = splitHostPort(listen, host, port)) {
    std::fprintf(stderr, "tessaroute-echo: --listen: %s\n", e.message().c_str());
    return 2;
  }
  auto ln = listenTCP(host, port);
  if (!ln.ok()) {
    std::fprintf(stderr, "tessaroute-echo: %s\n", ln.error().message().c_str());
    return 1;
  }
  std::printf("tessaroute-echo listening on %s\n", (*ln)->address().c_str());
  std::fflush(stdout);
  for (;;) {
    auto c = (*ln)->accept();
    // Any accept failure ends the program with status 1.
    if (!c.ok()) return 1;
    // Each connection gets its own detached thread, which owns its copy of the connection handle.
    // The thread echoes until a read error, end of stream or failed write, and then closes its
    // sending side.
    std::thread([conn = *c] {
      char buf[16384];
      for (;;) {
        auto n = conn->read(buf, sizeof buf);
        if (!n.ok() || *n == 0 || conn->write(buf, *n)) break;
      }
      (void)conn->closeWrite();
    }).detach();
  }
}
