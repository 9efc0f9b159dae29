// Crash safety of the agent: `tessaroute-agent run` is killed with SIGKILL at
// random moments while joins, leaves and switches go through its API, and is
// started again each time. After every restart the state file must be
// readable and hold every acknowledged change, each membership exactly once,
// and every membership must come back (online, or paused when switched off).
// Settings: TR_CRASH_ITERATIONS (default 25) and TR_CRASH_SEED (default 1).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>

#include "agent/state.h"
#include "common/fs.h"
#include "tests/e2e/system.h"

namespace tr::e2e {
namespace {

using namespace std::chrono_literals;

int setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// What the test knows of the agent's memberships: acknowledged changes only,
// and, for the one request that a kill may have cut short, both outcomes.
struct Expected {
  std::map<std::string, bool> paused;  // id -> switched off
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *makeTempDir("tr-crash-");
    testbed = std::make_unique<Testbed>(root);
    ASSERT_EQ(testbed->ready(), "");
    agent = std::make_unique<AgentProcess>(root, "agent");
    ASSERT_TRUE(agent->start()) << agent->log();
  }
  void TearDown() override {
    if (agent) {
      EXPECT_EQ(agent->stop(), 0) << agent->log();
    }
    testbed.reset();
    if (!HasFailure()) (void)removeAll(root);
    else std::fprintf(stderr, "crash test files kept in %s\n", root.c_str());
  }

  // The state file as the agent will read it at its next start.
  agent::State stateOnDisk() {
    auto raw = readFile(joinPath(agent->dir(), "state.json"));
    if (raw.ok()) {
      EXPECT_TRUE(json::parse(*raw).ok()) << *raw;
    }
    auto st = agent::stateStore(agent->dir()).Load();
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
    return st.ok() ? *st : agent::State{};
  }

  // Each membership once, slots apart, and the acknowledged ones as they were left.
  void checkState(const agent::State& st, const Expected& want, const std::set<std::string>& undecided) {
    std::set<std::string> ids;
    std::set<int64_t> slots;
    for (const auto& m : st.Memberships) {
      EXPECT_TRUE(ids.insert(m.ID).second) << "membership twice: " << m.ID;
      EXPECT_TRUE(slots.insert(m.Slot).second) << "slot twice: " << m.Slot;
      if (!want.paused.count(m.ID)) {
        EXPECT_TRUE(undecided.count(m.ID)) << "membership from nowhere: " << m.ID;
      }
    }
    for (const auto& [id, paused] : want.paused) {
      const agent::Membership* m = st.find(id);
      if (undecided.count(id)) continue;
      ASSERT_NE(m, nullptr) << "acknowledged membership lost: " << id;
      EXPECT_EQ(m->Paused, paused) << "acknowledged switch lost: " << id;
    }
  }

  // Every membership is back: online when switched on, paused when off.
  bool allBack(const Expected& want, std::string& why) {
    json::Value ms = memberships(agent->status());
    if (ms.size() != want.paused.size()) {
      why = "status lists " + std::to_string(ms.size()) + " memberships, want " + std::to_string(want.paused.size());
      return false;
    }
    for (const auto& m : ms) {
      std::string id = m.value("id", ""), phase = m["status"].value("phase", "");
      auto it = want.paused.find(id);
      if (it == want.paused.end()) {
        why = "unexpected membership " + id;
        return false;
      }
      if (phase != (it->second ? "paused" : "online")) {
        why = id + " is " + phase + ": " + m["status"].value("message", "");
        return false;
      }
    }
    return true;
  }

  Result<HttpResponse> post(const std::string& path, const json::Writer& body, bool admin) {
    return agent->call("POST", path, json::dump(body), admin);
  }

  enum Op { kJoin, kLeave, kSwitch };
  // One change that the kill may cut short.
  struct Change {
    Op op = kJoin;
    std::string id;  // the membership; for a join, filled by its answer
    bool paused = false;  // a switch's new setting
    std::future<bool> acked;
  };

  // Starts the request of a change in the background; its future tells
  // whether the agent acknowledged it.
  void begin(Change& c, int i) {
    if (c.op == kJoin) {
      std::string business = "b" + std::to_string(i);
      ASSERT_FALSE(testbed->createBusiness(business, "Business " + std::to_string(i), {}));
      std::string code = testbed->issueCode(business, "Site " + std::to_string(i), "branch");
      ASSERT_FALSE(code.empty());
      c.acked = std::async(std::launch::async, [this, &c, business, code] {
        json::Value v = agent->join(testbed->portalURL(), business, code);
        if (!v.value("ok", false)) return false;
        c.id = v["membership"].value("id", "");
        return !c.id.empty();
      });
      return;
    }
    json::Writer b;
    b["id"] = c.id;
    if (c.op == kSwitch) b["paused"] = c.paused;
    const char* path = c.op == kLeave ? "/api/leave" : "/api/pause";
    c.acked = std::async(std::launch::async, [this, b, path, admin = c.op == kLeave] {
      auto r = post(path, b, admin);
      return r.ok() && r->status == 200;
    });
  }

  // After the kill: checks the file against what was acknowledged and
  // takes in what the one change left undecided actually did.
  void settle(const Change& c, bool ok, Expected& want) {
    agent::State st = stateOnDisk();
    std::set<std::string> undecided;
    if (!ok) {
      for (const auto& m : st.Memberships)
        if (!want.paused.count(m.ID)) undecided.insert(m.ID);  // a join that got as far as the file
      if (c.op != kJoin) undecided.insert(c.id);
    }
    if (ok && c.op == kJoin) want.paused[c.id] = false;
    if (ok && c.op == kLeave) want.paused.erase(c.id);
    if (ok && c.op == kSwitch) want.paused[c.id] = c.paused;
    checkState(st, want, undecided);
    for (const auto& u : undecided) {
      const agent::Membership* m = st.find(u);
      if (m) want.paused[u] = m->Paused;
      else want.paused.erase(u);
    }
  }

  // A leave cut short after the portal forgot the device is finished by
  // asking again, as the person would, unless the agent has finished it
  // itself on hearing from the portal that the device was removed.
  void finishLeave(const std::string& id, Expected& want) {
    json::Writer b;
    b["id"] = id;
    auto r = post("/api/leave", b, true);
    bool gone = r.ok() && r->status == 400 && !agent::stateStore(agent->dir()).Load()->find(id);
    EXPECT_TRUE((r.ok() && r->status == 200) || gone) << (r.ok() ? r->body : r.error().message()) << agent->log();
    want.paused.erase(id);
  }

  std::string root;
  std::unique_ptr<Testbed> testbed;
  std::unique_ptr<AgentProcess> agent;
};

TEST_F(CrashTest, KilledDuringJoinsLeavesAndSwitches) {
  const int iterations = setting("TR_CRASH_ITERATIONS", 25);
  const unsigned seed = static_cast<unsigned>(setting("TR_CRASH_SEED", 1));
  SCOPED_TRACE("TR_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  Expected want;

  for (int i = 0; i < iterations && !HasFailure(); ++i) {
    SCOPED_TRACE("iteration " + std::to_string(i));
    Change c;
    size_t n = want.paused.size();
    c.op = n == 0 ? kJoin : n >= 3 ? Op(1 + rng() % 2) : Op(rng() % 3);
    if (c.op != kJoin) {
      auto it = want.paused.begin();
      std::advance(it, rng() % n);
      c.id = it->first;
      c.paused = !it->second;
    }
    begin(c, i);
    if (HasFatalFailure()) return;
    // The kill falls before, during or after the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 700));
    agent->kill();
    bool ok = c.acked.get();
    settle(c, ok, want);
    if (HasFailure()) break;

    ASSERT_TRUE(agent->start()) << agent->log();
    if (c.op == kLeave && !ok && want.paused.count(c.id)) finishLeave(c.id, want);
    std::string why;
    ASSERT_TRUE(waitFor([&] { return allBack(want, why); }, 60s)) << why << "\n" << agent->log();
  }
}

}  // namespace
}  // namespace tr::e2e
