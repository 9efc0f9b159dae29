// The agent program's own costs, each against a baseline measured in the
// same run: start-up from `run` to the API answering (against starting the
// program for `version`), /api/status latency with 1, 10 and 50 memberships
// online (against a bare HTTP server giving an answer of the same size), and
// idle CPU and resident memory with 10 memberships (against none).
// Usage: agent_bench [idle seconds, default 10]
#include <httplib.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench_system.h"
#include "common/fs.h"
#include "common/http_client.h"
#include "common/process.h"

using namespace tr;
using namespace tr::bench;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// A server that answers GET /api/status with a fixed body, and nothing else.
class BareServer {
 public:
  BareServer() {
    srv_.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> g(mu_);
      res.set_content(body_, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    waitFor([&] { return srv_.is_running(); }, 10s);
  }
  ~BareServer() {
    srv_.stop();
    thread_.join();
  }
  void setBody(std::string b) {
    std::lock_guard<std::mutex> g(mu_);
    body_ = std::move(b);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  std::mutex mu_;
  std::string body_ = "{}";
  int port_ = 0;
  std::thread thread_;
};

// Mean seconds of one GET of url + "/api/status", each on a new connection
// as the app makes them.
double statusLatency(const std::string& base, int n) {
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = httpDo(Context::background(), HttpRequest{.url = base + "/api/status", .timeout = 10s});
    if (!r.ok() || r->status != 200) return 0;
  }
  return secondsOf(steady_clock::now() - t0) / n;
}

struct Idle {
  double cpuPercent = 0;
  long rss = 0;
};
Idle idle(pid_t pid, int secs) {
  double c0 = cpuSeconds(pid);
  std::this_thread::sleep_for(seconds(secs));
  return {100 * (cpuSeconds(pid) - c0) / secs, rssKiB(pid)};
}

double best(int rounds, const std::function<double()>& f) {
  double b = 0;
  for (int i = 0; i < rounds; ++i) {
    double v = f();
    if (v > 0 && (b == 0 || v < b)) b = v;
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::string root = *makeTempDir("agent-bench");
  Testbed tb(root);
  if (Error err = tb.start()) return std::fprintf(stderr, "testbed: %s\n", err.message().c_str()), 1;
  BareServer bare;
  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "%s (files kept in %s)\n", what.c_str(), root.c_str());
    return 1;
  };

  // Start-up.
  double processStart = best(5, [] {
    auto t0 = steady_clock::now();
    auto r = runCommand(Context::background(), {AGENT_BIN, "version"});
    return r.ok() && r->exitCode == 0 ? secondsOf(steady_clock::now() - t0) : 0;
  });
  Agent agent(root, "agent");
  double start0 = best(3, [&] {
    double s = agent.start();
    agent.stop();
    return s;
  });
  if (agent.start() < 0) return fail("the agent did not start");
  Idle idle0 = idle(agent.pid(), idleSeconds);

  // Status latency as memberships are added.
  std::printf("agent bench (the agent program against baselines measured in the same run)\n");
  std::printf("  start-up       program start (version) %7.1f ms   run to API answering %7.1f ms   ratio %.1fx\n",
              processStart * 1e3, start0 * 1e3, start0 / processStart);
  int have = 0;
  Idle idle10;
  for (int n : {1, 10, 50}) {
    if (Error err = joinMany(tb, agent, "b", have, n)) return fail(err.message());
    have = n;
    auto r = httpDo(Context::background(), HttpRequest{.url = agent.apiURL() + "/api/status"});
    if (!r.ok()) return fail("status: " + r.error().message());
    bare.setBody(r->body);
    double base = 0, mine = 0;
    for (int round = 0; round < 3; ++round) {
      double b = statusLatency(bare.url(), 100), m = statusLatency(agent.apiURL(), 100);
      if (b > 0 && (base == 0 || b < base)) base = b;
      if (m > 0 && (mine == 0 || m < mine)) mine = m;
    }
    std::printf("  /api/status    %2d memberships (%6zu bytes): bare server %6.0f us   agent %6.0f us   ratio %.2fx\n", n,
                r->body.size(), base * 1e6, mine * 1e6, mine / base);
    if (n == 10) idle10 = idle(agent.pid(), idleSeconds);
  }
  std::printf("  idle (%2d s)    no memberships: CPU %.2f%%, resident %ld KiB   10 online: CPU %.2f%%, resident %ld KiB"
              "   memory ratio %.2fx\n",
              idleSeconds, idle0.cpuPercent, idle0.rss, idle10.cpuPercent, idle10.rss,
              static_cast<double>(idle10.rss) / static_cast<double>(idle0.rss));

  // Start-up again with the 50 memberships on disk.
  agent.stop();
  auto t0 = steady_clock::now();
  double start50 = agent.start();
  if (start50 < 0 || !waitFor([&] { return agent.allOnline(50); }, 120s, 10ms))
    return fail("the agent did not come back with its memberships");
  double online50 = secondsOf(steady_clock::now() - t0);
  std::printf("  start-up (50)  run to API answering %7.1f ms (ratio %.1fx to program start)   all online %7.0f ms\n",
              start50 * 1e3, start50 / processStart, online50 * 1e3);
  agent.stop();
  (void)removeAll(root);
  return 0;
}
