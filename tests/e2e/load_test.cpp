// The agent under load, as real programs: its local API polled and driven by
// many clients at once while memberships come and go, and a branch forward
// carrying hundreds of concurrent connections through the private network,
// every byte compared. Neither may fail a request, hang, or keep threads or
// descriptors once the load is over.
// Settings: TR_LOAD_CONNECTIONS (default 200), TR_LOAD_CYCLES (join and
// leave cycles, default 4).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <latch>
#include <random>

#include "common/fs.h"
#include "common/strings.h"
#include "tests/e2e/system.h"

namespace tr::e2e {
namespace {

using namespace std::chrono_literals;

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *makeTempDir("tr-load-");
    testbed = std::make_unique<Testbed>(root);
    ASSERT_EQ(testbed->ready(), "");
  }
  void TearDown() override {
    for (auto* a : {&server, &branch})
      if (*a) {
        EXPECT_EQ((*a)->stop(), 0) << (*a)->log();
      }
    testbed.reset();
    if (!HasFailure()) (void)removeAll(root);
    else std::fprintf(stderr, "load test files kept in %s\n", root.c_str());
  }

  // Joins a new business's new site; the membership id, or "" with a failure.
  std::string join(AgentProcess& a, const std::string& business, const std::string& role,
                   const std::vector<int>& ports = {}) {
    EXPECT_FALSE(testbed->createBusiness(business, "Business " + business, ports));
    json::Value v = a.join(testbed->portalURL(), business, testbed->issueCode(business, "Site", role));
    EXPECT_TRUE(v.value("ok", false)) << v.dump();
    return v.value("ok", false) ? v["membership"].value("id", "") : "";
  }

  bool online(AgentProcess& a, const std::string& id) {
    for (const auto& m : memberships(a.status()))
      if (m.value("id", "") == id) return m["status"].value("phase", "") == "online";
    return false;
  }

  // Waits until the process's threads and descriptors are back to at most
  // what they were (give or take a few), and tells what they are.
  ::testing::AssertionResult settles(pid_t pid, const ProcessUse& before) {
    ProcessUse now;
    bool ok = waitFor(
        [&] {
          now = processUse(pid);
          return now.threads <= before.threads + 2 && now.fds <= before.fds + 4;
        },
        30s);
    std::string text = strprintf("threads %ld -> %ld, descriptors %ld -> %ld, resident %ld -> %ld KiB", before.threads,
                                 now.threads, before.fds, now.fds, before.rssKiB, now.rssKiB);
    std::fprintf(stderr, "%s\n", text.c_str());
    return ok ? ::testing::AssertionSuccess() << text : ::testing::AssertionFailure() << text;
  }

  std::string root;
  std::unique_ptr<Testbed> testbed;
  std::unique_ptr<AgentProcess> server, branch;
};

// Clients of one agent's API at once: status polls from many threads,
// switches and setup runs of a steady membership, joins and leaves of others.
// Every answer must be a success; the first few failures are kept.
class ApiLoad {
 public:
  ApiLoad(AgentProcess& agent, std::string steady) : agent_(agent), steady_(std::move(steady)) {}

  // One round; churn runs the joins and leaves on this thread (nothing but
  // polls and switches for a moment when it has none).
  void round(const std::function<void()>& churn) {
    done_ = false;
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t) clients.emplace_back([this] { poll(); });
    clients.emplace_back([this] { switchAndSetup(); });
    churn();
    done_ = true;
    for (auto& t : clients) t.join();
  }
  void expectOK(const char* what, const Result<HttpResponse>& r) {
    if (!r.ok()) return fail(std::string(what) + ": " + r.error().message());
    if (r->status != 200) fail(std::string(what) + ": " + std::to_string(r->status) + " " + r->body);
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> g(mu_);
    return errors_;
  }
  int polls() const { return polls_; }
  std::atomic<int> actions{0};

 private:
  void fail(const std::string& what) {
    std::lock_guard<std::mutex> g(mu_);
    if (errors_.size() < 20) errors_.push_back(what);
  }
  void poll() {
    while (!done_) {
      auto r = agent_.call("GET", "/api/status", "", false, 30s);
      expectOK("status", r);
      if (r.ok() && r->status == 200) {
        auto v = json::parse(r->body);
        if (!v.ok() || !json::member(*v, "memberships")) fail("status answer: " + r->body);
      }
      ++polls_;
    }
  }
  void switchAndSetup() {
    for (bool paused = true; !done_; paused = !paused) {
      json::Writer b;
      b["id"] = steady_;
      b["paused"] = paused;
      expectOK("pause", agent_.call("POST", "/api/pause", json::dump(b), false, 30s));
      expectOK("setup", agent_.call("POST", "/api/setup", json::dump(b), false, 30s));
      expectOK("setup all", agent_.call("POST", "/api/setup", "{}", false, 30s));
      actions += 3;
    }
  }

  AgentProcess& agent_;
  const std::string steady_;
  std::atomic<bool> done_{false};
  std::atomic<int> polls_{0};
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(LoadTest, ApiUnderConcurrentClients) {
  const int cycles = setting("TR_LOAD_CYCLES", 4);
  branch = std::make_unique<AgentProcess>(root, "branch");
  ASSERT_TRUE(branch->start()) << branch->log();
  std::string steady = join(*branch, "steady", "branch");
  ASSERT_FALSE(steady.empty());
  ASSERT_TRUE(waitFor([&] { return online(*branch, steady); }, 60s)) << branch->log();

  ApiLoad load(*branch, steady);
  auto churn = [&](int joins, const std::string& tag) {
    for (int j = 0; j < joins; ++j) {
      std::string id = join(*branch, tag + std::to_string(j), "branch");
      if (id.empty()) return;
      json::Writer b;
      b["id"] = id;
      load.expectOK("leave", branch->call("POST", "/api/leave", json::dump(b), true, 60s));
      load.actions += 2;
    }
  };
  json::Writer on;
  on["id"] = steady;
  on["paused"] = false;

  // A first round warms up the API's and the engine's threads and buffers.
  load.round([&] { churn(1, "warm"); });
  load.expectOK("switch on", branch->call("POST", "/api/pause", json::dump(on)));
  ASSERT_TRUE(waitFor([&] { return online(*branch, steady); }, 60s)) << branch->log();
  ProcessUse before = processUse(branch->pid());

  load.round([&] { churn(cycles, "churn"); });
  load.expectOK("switch on", branch->call("POST", "/api/pause", json::dump(on)));
  for (const auto& e : load.errors()) ADD_FAILURE() << e;
  std::fprintf(stderr, "%d status polls and %d actions\n", load.polls(), load.actions.load());
  EXPECT_GT(load.polls(), 100);

  // Nothing left behind: one membership, online again, and the process back
  // to the threads and descriptors it had.
  ASSERT_TRUE(waitFor([&] { return online(*branch, steady); }, 60s)) << branch->log();
  EXPECT_EQ(memberships(branch->status()).size(), 1u);
  EXPECT_TRUE(settles(branch->pid(), before));
}

// A pseudo-random payload of its own for each connection.
std::string payloadFor(int i, size_t n) {
  std::mt19937 rng(static_cast<unsigned>(i) * 7919u + 1);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Sends connection i's payload of n bytes through c to an echo, in uneven
// pieces so that the far side sees writes of every size, and compares what
// comes back: "" when every byte is right, else what went wrong.
std::string echoExchange(Conn& c, int i, size_t n) {
  std::string want = payloadFor(i, n), got;
  std::thread writer([&] {
    for (size_t off = 0; off < want.size();) {
      size_t k = std::min(want.size() - off, size_t(1) + (off * 31 + static_cast<size_t>(i + 1)) % 9000);
      if (c.write(want.data() + off, k)) break;
      off += k;
    }
    (void)c.closeWrite();
  });
  char buf[16384];
  for (;;) {
    auto r = c.read(buf, sizeof buf);
    if (!r.ok() || *r == 0) break;
    got.append(buf, *r);
  }
  writer.join();
  c.close();
  if (got == want) return "";
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return strprintf("connection %d: %zu of %zu bytes back, first difference at %zu", i, got.size(), want.size(), at);
}

TEST_F(LoadTest, HundredsOfForwardedConnections) {
  const int conns = setting("TR_LOAD_CONNECTIONS", 200);
  int port = freeServicePort();
  ASSERT_NE(port, 0);
  EchoServer echo(port);
  ASSERT_TRUE(echo.ok());
  server = std::make_unique<AgentProcess>(root, "server");
  branch = std::make_unique<AgentProcess>(root, "branch");
  ASSERT_TRUE(server->start()) << server->log();
  ASSERT_TRUE(branch->start()) << branch->log();
  ASSERT_FALSE(testbed->createBusiness("acme", "Acme Dental", {port}));
  for (auto [a, role] : {std::pair{server.get(), "server"}, std::pair{branch.get(), "branch"}}) {
    json::Value v = a->join(testbed->portalURL(), "acme", testbed->issueCode("acme", role, role));
    ASSERT_TRUE(v.value("ok", false)) << v.dump();
    std::string id = v["membership"].value("id", "");
    ASSERT_TRUE(waitFor([&] { return online(*a, id); }, 60s)) << a->log();
  }

  // The branch's only membership forwards port p at 127.0.0.1:p+10000; it is
  // ready once one connection goes through.
  auto dial = [&] { return dialTCP(Context::withTimeout(Context::background(), 30s), "127.0.0.1", port + 10000); };
  ASSERT_TRUE(waitFor([&] { auto c = dial(); return c.ok() && echoExchange(**c, -1, 1000).empty(); }, 60s))
      << branch->log() << server->log();
  ProcessUse branchBefore = processUse(branch->pid()), serverBefore = processUse(server->pid());

  // All connections open at once: each starts sending when every one of
  // them is connected.
  std::vector<std::string> results(static_cast<size_t>(conns));
  std::latch connected(conns);
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&, i] {
      auto c = dial();
      connected.arrive_and_wait();
      size_t n = 24 * 1024 + static_cast<size_t>(i) * 97;
      results[static_cast<size_t>(i)] = c.ok() ? echoExchange(**c, i, n) : "dial: " + c.error().message();
    });
  }
  for (auto& t : threads) t.join();
  int failed = 0;
  for (const auto& r : results)
    if (!r.empty() && ++failed <= 10) ADD_FAILURE() << r;
  EXPECT_EQ(failed, 0) << branch->log();

  EXPECT_TRUE(settles(branch->pid(), branchBefore));
  EXPECT_TRUE(settles(server->pid(), serverBefore));
}

}  // namespace
}  // namespace tr::e2e
