// A branch's forward through the private network, end to end with the real
// agent programs (a main server and a branch, enrolled at the testbed's
// coordination server, their link through its relay), against direct
// loopback TCP, a socat forward and an OpenSSH local forward measured in the
// same run: single-stream throughput and 1-byte round-trip time.
// Usage: privnet_bench [MiB per throughput run, default 128] [rounds, default 3]
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench_system.h"
#include "common/fs.h"
#include "common/process.h"

using namespace tr;
using namespace tr::bench;
using namespace std::chrono_literals;

namespace {

// Asks the shell's `command -v`, giving up after 10 seconds; only exit code 0 counts as found.
bool onPath(const std::string& name) {
  auto r = runCommand(Context::withTimeout(Context::background(), 10s), {"sh", "-c", "command -v " + name});
  return r.ok() && r->exitCode == 0;
}

// Two forwards (to the sink and to the echo) by some other program.
struct OtherForward {
  // An empty why means both forwards answered and the route is measured; main skips any forward
  // with a reason.
  std::string name, why;  // why it is not there
  int sink = 0, echo = 0;
  std::vector<std::unique_ptr<Program>> procs;
};

OtherForward socatForward(const std::string& root, int sinkPort, int echoPort) {
  OtherForward f{"socat"};
  if (!onPath("socat")) {
    f.why = "socat is not installed";
    return f;
  }
  f.sink = freePort();
  f.echo = freePort();
  // One socat per target, listening on loopback and forking per connection, both logging to
  // socat.log.
  for (auto [from, to] : {std::pair{f.sink, sinkPort}, std::pair{f.echo, echoPort}}) {
    f.procs.push_back(std::make_unique<Program>(
        std::vector<std::string>{"socat", "TCP-LISTEN:" + std::to_string(from) + ",bind=127.0.0.1,reuseaddr,fork",
                                 "TCP:127.0.0.1:" + std::to_string(to)},
        std::map<std::string, std::string>{}, joinPath(root, "socat.log")));
  }
  // Only the echo forward is probed; the sink forward is started the same way.
  if (!waitFor([&] { return echoes(f.echo); }, 10s)) f.why = "socat's forward did not answer";
  return f;
}

// sshd on a loopback port with keys made here, and `ssh -L` to it.
OtherForward sshForward(const std::string& root, int sinkPort, int echoPort) {
  OtherForward f{"ssh -L"};
  if (!onPath("ssh") || !pathExists("/usr/sbin/sshd") || !onPath("ssh-keygen")) {
    f.why = "OpenSSH (client and server) is not installed";
    return f;
  }
  std::string dir = joinPath(root, "ssh");
  (void)mkdirAll(dir, 0700);
  for (const char* key : {"host_key", "user_key"}) {
    // Host and user keys are made fresh in the run's directory; any failure gives a reason and no
    // forward.
    auto r = runCommand(Context::background(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", joinPath(dir, key)});
    if (!r.ok() || r->exitCode != 0) {
      f.why = "ssh-keygen failed";
      return f;
    }
  }
  (void)writeFileAtomic(joinPath(dir, "authorized_keys"), *readFile(joinPath(dir, "user_key.pub")), 0600);
  int port = freePort();
  // Only key login is allowed, with the user key as the one authorized key; StrictModes no lets
  // sshd accept key files without checking their ownership and modes.
  std::string config = "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + joinPath(dir, "host_key") +
                       "\nAuthorizedKeysFile " + joinPath(dir, "authorized_keys") +
                       "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                       "PermitRootLogin prohibit-password\nAllowTcpForwarding yes\nPidFile " +
                       joinPath(dir, "sshd.pid") + "\n";
  (void)writeFileAtomic(joinPath(dir, "sshd_config"), config, 0600);
  if (geteuid() == 0) (void)mkdirAll("/run/sshd", 0755);  // its privilege separation directory
  // -D keeps sshd in the foreground, so Program tracks the server itself, and -e sends its log to
  // stderr, which goes to sshd.log.
  f.procs.push_back(std::make_unique<Program>(
      std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", joinPath(dir, "sshd_config")},
      std::map<std::string, std::string>{}, joinPath(dir, "sshd.log")));
  f.sink = freePort();
  f.echo = freePort();
  const passwd* pw = ::getpwuid(::geteuid());
  std::string user = pw ? pw->pw_name : "root";
  // ssh starts only once sshd accepts connections; if that never happens within 10 seconds, the
  // echo check below reports the failure.
  waitFor([&] { return dialTCP(Context::withTimeout(Context::background(), 1s), "127.0.0.1", port).ok(); }, 10s);
  // -N and -T run no command and no terminal; BatchMode never prompts, and the host key is neither
  // checked nor recorded. ExitOnForwardFailure quits if a -L port cannot be bound.
  f.procs.push_back(std::make_unique<Program>(
      std::vector<std::string>{"ssh", "-N", "-T", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                               "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes", "-i",
                               joinPath(dir, "user_key"), "-p", std::to_string(port), "-L",
                               std::to_string(f.sink) + ":127.0.0.1:" + std::to_string(sinkPort), "-L",
                               std::to_string(f.echo) + ":127.0.0.1:" + std::to_string(echoPort), user + "@127.0.0.1"},
      std::map<std::string, std::string>{}, joinPath(dir, "ssh.log")));
  if (!waitFor([&] { return echoes(f.echo); }, 20s)) f.why = "the ssh forward did not come up (see " + dir + ")";
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = (argc > 1 ? std::stoul(argv[1]) : 128) * 1024 * 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string root = *makeTempDir("privnet-bench");

  // freeServicePort also keeps sinkPort + 10000 free, where the branch's forward of this port
  // listens.
  int sinkPort = freeServicePort();
  Server sink(Server::kSink, sinkPort);
  int echoPort = 0;
  for (int tries = 0; tries < 100 && echoPort == 0; ++tries) {
    int p = freeServicePort();
    // Rejects a port equal to the sink's, equal to the sink's forward port, or whose own forward
    // port is the sink's; e.g. with sinkPort 21300, 21300 and 31300 are refused.
    if (p != sinkPort && p != sinkPort + 10000 && p + 10000 != sinkPort) echoPort = p;
  }
  Server echo(Server::kEcho, echoPort);

  Testbed tb(root);
  if (Error err = tb.start()) return std::fprintf(stderr, "testbed: %s\n", err.message().c_str()), 1;
  if (Error err = tb.createBusiness("acme", {sinkPort, echoPort}))
    return std::fprintf(stderr, "%s\n", err.message().c_str()), 1;
  Agent server(root, "server"), branch(root, "branch");
  // Each agent gets a code whose site and role are its name, then starts, joins "acme" and must
  // show its membership online within 120 s; the first failure ends the run.
  for (auto [a, role] : {std::pair{&server, "server"}, std::pair{&branch, "branch"}}) {
    auto code = tb.issueCode("acme", role, role);
    if (a->start() < 0 || !code.ok() || !a->join(tb.portalURL(), "acme", *code).ok() ||
        !waitFor([&] { return a->allOnline(1); }, 120s))
      return std::fprintf(stderr, "the %s agent did not come online (logs in %s)\n", role, root.c_str()), 1;
  }
  // The branch's only membership has slot 0: its forwards are on 127.0.0.1, port + 10000.
  if (!waitFor([&] { return echoes(echoPort + 10000); }, 60s))
    return std::fprintf(stderr, "the forward did not answer (logs in %s)\n", root.c_str()), 1;

  OtherForward socat = socatForward(root, sinkPort, echoPort);
  OtherForward ssh = sshForward(root, sinkPort, echoPort);

  struct Route {
    std::string name;
    int sink, echo;
  };
  // Index 0 must stay direct and 1 the private network: the ratio columns divide by entry 0, and
  // the comparison lines use entry 1.
  std::vector<Route> routes = {{"direct", sinkPort, echoPort}, {"private network", sinkPort + 10000, echoPort + 10000}};
  for (OtherForward* f : {&socat, &ssh})
    if (f->why.empty()) routes.push_back({f->name, f->sink, f->echo});

  // tput and ping are filled in route order, so index i names the same route in all three vectors.
  std::vector<Path> tput, ping;
  for (const Route& r : routes) {
    tput.push_back({r.name, [&, port = r.sink] { return throughput(port, total); }});
    ping.push_back({r.name, [port = r.echo] { return pingPong(port, 2000); }});
  }
  // Each round measures every path once in turn, so a slow spell on the shared machine hits all
  // paths alike.
  bestOf(rounds, true, tput);
  bestOf(rounds, false, ping);

  std::printf("private-network forward bench (real agents, best of %d interleaved rounds, %zu MiB per stream)\n",
              rounds, total >> 20);
  std::printf("  %-16s %14s %9s %14s %9s\n", "path", "throughput", "ratio", "round trip", "ratio");
  for (size_t i = 0; i < routes.size(); ++i) {
    // Ratios are against direct; 0 is printed when the direct figure failed.
    std::printf("  %-16s %9.0f MiB/s %8.2fx %11.1f us %8.2fx\n", routes[i].name.c_str(), tput[i].best / (1 << 20),
                tput[0].best > 0 ? tput[i].best / tput[0].best : 0, ping[i].best * 1e6,
                ping[0].best > 0 ? ping[i].best / ping[0].best : 0);
  }
  // Routes from index 2 on are the other forwards; a throughput ratio above 1 means the private
  // network was faster, and a round-trip ratio above 1 means it was slower.
  for (size_t i = 2; i < routes.size(); ++i)
    std::printf("  private network against %s: throughput %.2fx, round trip %.2fx\n", routes[i].name.c_str(),
                tput[1].best / tput[i].best, ping[1].best / ping[i].best);
  for (OtherForward* f : {&socat, &ssh})
    if (!f->why.empty()) std::printf("  %s: not measured: %s\n", f->name.c_str(), f->why.c_str());

  // The agents stop first, then the run's directory is removed; the servers and other forwards
  // stop as their objects leave scope.
  branch.stop();
  server.stop();
  (void)removeAll(root);
  return 0;
}
