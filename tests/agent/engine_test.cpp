// The engine and its runners: start and stop, switching off and on, the
// retry delays of failing sessions, and removal by the portal.
#include <gtest/gtest.h>

#include "common/fs.h"
#include "tests/agent/test_rig.h"

namespace tr::agent {
namespace {

using namespace std::chrono_literals;

TEST(Engine, StartWithoutStateOrWithABrokenOne) {
  {
    EngineRig rig;
    Engine& e = rig.start();
    EXPECT_TRUE(e.Snapshot().empty());
    EXPECT_EQ(rig.net.created().size(), 0u);
    // Starting with no saved state creates no runners and no nodes, and writes no state file.
    EXPECT_FALSE(pathExists(joinPath(rig.dir, "state.json")));
  }
  EngineRig rig;
  ASSERT_FALSE(mkdirAll(rig.dir, 0700));
  ASSERT_FALSE(writeFileAtomic(joinPath(rig.dir, "state.json"), "", 0600));
  Engine& e = rig.make();
  Error err = e.Start();
  // An empty state file makes Start fail with the parse error, and the file is left empty rather
  // than rewritten.
  EXPECT_EQ(err.message(), "reading saved state: unexpected end of JSON input");
  EXPECT_TRUE(e.Snapshot().empty());
  EXPECT_EQ(rig.stateText(), "");
}

TEST(Engine, OneRunnerPerMembershipAndNoNodeWhenSwitchedOff) {
  EngineRig rig;
  Membership a = rig.member("alpha", 1), b = rig.member("beta", 2), c = rig.member("gamma", 3);
  b.Paused = true;
  b.config.ServerAddress = "100.64.0.1";
  b.config.Ports = List<int64_t>({3389});
  rig.writeState({a, b, c});
  Engine& e = rig.start();

  // Switched off from the first instant; no node is ever made for it.
  EXPECT_EQ(rig.status(b.ID).Phase, "paused");
  EXPECT_TRUE(rig.waitPhase(a.ID, "online"));
  EXPECT_TRUE(rig.waitPhase(c.ID, "online"));
  auto created = rig.net.created();
  ASSERT_EQ(created.size(), 2u);
  // Two nodes were made, one for each membership that is switched on; none carries the
  // switched-off membership's hostname.
  for (const auto& o : created) EXPECT_NE(o.hostname, b.Hostname);

  // A switched-off membership still reports, as off and not online, without a probe.
  ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, 3));
  bool sawPaused = false;
  for (const auto& r : rig.portal.requests(TestPortal::kHeartbeat)) {
    int64_t site = r.json["siteId"];
    if (site != 2) continue;
    sawPaused = true;
    // Even with a server address and ports set, the switched-off membership reports an empty ip,
    // online false and paused true.
    EXPECT_EQ(r.body, R"({"siteId":2,"secret":"secret-2","ip":"","version":"9.9.9","os":"darwin","online":false,"paused":true})");
  }
  EXPECT_TRUE(sawPaused);

  // launch of a running id and stop of an unknown one change nothing.
  runnerPtr before = e.runnerFor(a.ID);
  ASSERT_NE(before, nullptr);
  e.launch(a.ID);
  EXPECT_EQ(e.runnerFor(a.ID), before);
  e.stop("nobody-9");

  // Stop closes both open nodes, removes every runner, and resets each status to "starting" with
  // the message "Stopped", including the switched-off one.
  e.Stop();
  EXPECT_EQ(rig.net.openNodes(), 0);
  EXPECT_EQ(rig.net.closes(), 2);
  for (const auto& id : {a.ID, b.ID, c.ID}) {
    EXPECT_EQ(e.runnerFor(id), nullptr);
    EXPECT_EQ(rig.status(id).Phase, "starting");
    EXPECT_EQ(rig.status(id).Message, "Stopped");
  }
}

TEST(Engine, SetPausedSwitchesOffAndOn) {
  EngineRig rig;
  Membership m = rig.member("acme", 1);
  m.AuthKey.clear();
  rig.writeState({m});
  Engine& e = rig.start();
  ASSERT_TRUE(rig.waitPhase(m.ID, "online"));

  // Ids must match exactly, so a different number or different case is unknown.
  EXPECT_EQ(e.SetPaused("acme-2", true).message(), "this device isn't part of that business");
  EXPECT_EQ(e.SetPaused("ACME-1", true).message(), "this device isn't part of that business");

  // The value it already has: nothing saved, nothing restarted.
  std::string before = rig.stateText();
  runnerPtr r = e.runnerFor(m.ID);
  // Setting the value it already has is a no-op: the same runner, the same saved text, and still
  // online.
  EXPECT_FALSE(e.SetPaused(m.ID, false));
  EXPECT_EQ(e.runnerFor(m.ID), r);
  EXPECT_EQ(rig.stateText(), before);
  EXPECT_EQ(rig.status(m.ID).Phase, "online");

  // Switching off closes the node, clears the IP, saves paused true, and logs the change with the
  // business name.
  ASSERT_FALSE(e.SetPaused(m.ID, true));
  EXPECT_EQ(rig.status(m.ID).Phase, "paused");
  EXPECT_EQ(rig.status(m.ID).IP, "");
  EXPECT_EQ(rig.net.openNodes(), 0);
  EXPECT_NE(rig.stateText().find("\"paused\": true"), std::string::npos);
  EXPECT_TRUE(rig.log.has("[acme-1] switched off for acme Ltd"));

  // Switching on shows "starting" at once, before the node is up.
  rig.net.hangStart(true);
  ASSERT_FALSE(e.SetPaused(m.ID, false));
  Status s = rig.status(m.ID);
  EXPECT_EQ(s.Phase, "starting");
  EXPECT_EQ(s.Message, kConnecting);
  EXPECT_EQ(rig.stateText().find("\"paused\""), std::string::npos);
  EXPECT_TRUE(rig.log.has("[acme-1] switched on for acme Ltd"));
  rig.net.hangStart(false);
  EXPECT_TRUE(rig.waitPhase(m.ID, "online"));
}

TEST(Engine, FailingSessionsAreRetriedWithGrowingDelays) {
  EngineRig rig;
  Membership m = rig.member("acme", 1);
  rig.writeState({m});
  rig.net.failStart("coordination server unreachable");
  Engine& e = rig.start();

  // Delays double from 5s and stop at 160s. Each round waits for the runner to sleep, checks that
  // the newest delay is the expected one, then advances the clock by exactly that delay to start
  // the next try; the last round doesn't advance.
  const std::vector<std::chrono::seconds> want = {5s, 10s, 20s, 40s, 80s, 160s, 160s, 160s};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(rig.clock.waitForSleepers(1));
    auto h = rig.clock.history();
    ASSERT_EQ(h.size(), i + 1);
    EXPECT_EQ(h.back(), want[i]) << i;
    if (i + 1 < want.size()) rig.clock.advance(want[i]);
    ASSERT_TRUE(eventually([&] { return rig.clock.history().size() == i + 2 || i + 1 == want.size(); }));
  }
  Status s = rig.status(m.ID);
  EXPECT_EQ(s.Phase, "error");
  EXPECT_EQ(s.Message, "can't connect to the private network: coordination server unreachable");
  EXPECT_EQ(rig.log.count("[acme-1] session ended: can't connect to the private network: coordination server unreachable"),
            want.size());
  // Every failed start both logs "session ended" and closes its node, so both counts equal the
  // number of tries.
  EXPECT_EQ(rig.net.closes(), static_cast<int>(want.size()));  // a node that failed to start is closed

  // Stopping during a wait ends the runner at once.
  auto start = std::chrono::steady_clock::now();
  // The runner is asleep on the rig's clock, and Stop must wake it instead of waiting out the
  // 160s.
  e.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(e.runnerFor(m.ID), nullptr);
}

TEST(Engine, StartErrorsBecomeTheStatusMessage) {
  struct {
    std::string nodeError;
    std::string want;
  } cases[] = {
      {"register: invalid key", "the device code was already used or has expired; ask for a new one"},
      {"register: key already used", "the device code was already used or has expired; ask for a new one"},
      {"dns lookup failed", "can't connect to the private network: dns lookup failed"},
      // A node error that quotes the one-time key never shows it.
      {"bad token key-1", "can't connect to the private network: bad token [hidden]"},
  };
  for (auto& c : cases) {
    EngineRig rig;
    Membership m = rig.member("acme", 1);
    rig.writeState({m});
    rig.net.failStart(c.nodeError);
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.status(m.ID).Phase == "error"; }));
    EXPECT_EQ(rig.status(m.ID).Message, c.want);
    EXPECT_FALSE(rig.log.has("key-1"));
    EXPECT_NE(rig.stateText().find("\"authKey\": \"key-1\""), std::string::npos);  // kept for the next try
  }
}

TEST(Engine, NodeStartIsBoundedAndInterruptible) {
  EngineRig rig;
  Membership m = rig.member("acme", 1);
  rig.writeState({m});
  rig.net.hangStart(true);
  EngineOptions o = rig.options();
  // A start that never returns is cut off after nodeStartTimeout, and the deadline error becomes
  // the status message.
  o.nodeStartTimeout = 100ms;
  Engine& e = rig.make(o);
  ASSERT_FALSE(e.Start());
  ASSERT_TRUE(eventually([&] { return rig.status(m.ID).Phase == "error"; }));
  EXPECT_EQ(rig.status(m.ID).Message, "can't connect to the private network: context deadline exceeded");

}

TEST(Engine, StopInterruptsANodeStart) {
  EngineRig rig;
  Membership m = rig.member("acme", 1);
  rig.writeState({m});
  rig.net.hangStart(true);
  Engine& e = rig.start();
  ASSERT_TRUE(eventually([&] { return rig.net.starts() == 1; }));
  auto start = std::chrono::steady_clock::now();
  // Stopping during a hanging start returns quickly and ends with "Stopped" rather than a
  // session-ended log.
  e.stop(m.ID);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(rig.status(m.ID).Message, "Stopped");
  EXPECT_FALSE(rig.log.has("session ended"));
}

TEST(Engine, RemovalByThePortalWhileOnlineLeaves) {
  EngineRig rig;
  Membership m = rig.member("acme", 1);
  m.config.ServerAddress = "100.64.0.1";
  m.config.Ports = List<int64_t>({3389});
  rig.portal.setConfig(m.config);
  rig.writeState({m});
  Engine& e = rig.start();
  ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, 1));
  ASSERT_TRUE(eventually([&] { return !rig.status(m.ID).LastHeartbeat.isZero(); }));
  Status online = rig.status(m.ID);

  // The leave is held at the portal, so the runner's last words can be read.
  rig.portal.hold(TestPortal::kLeave);
  // The next heartbeat answers 410. Advancing the clock by the 30s interval sends it, and the
  // runner then sends a leave request.
  rig.portal.queue(TestPortal::kHeartbeat, {410, R"({"error": "removed"})"});
  ASSERT_TRUE(rig.clock.waitForSleepers(1));
  rig.clock.advance(30s);
  ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kLeave, 1));
  ASSERT_TRUE(eventually([&] { return rig.status(m.ID).Phase == "error"; }));
  Status s = rig.status(m.ID);
  // While the leave is held, the phase is error with "Disconnected", but the IP, last heartbeat
  // and forwards from the online status are kept.
  EXPECT_EQ(s.Message, "Disconnected");
  EXPECT_EQ(s.IP, online.IP);
  EXPECT_EQ(s.LastHeartbeat, online.LastHeartbeat);
  EXPECT_EQ(s.Forwards, online.Forwards);
  EXPECT_TRUE(rig.log.has("[acme-1] the portal removed this device"));

  rig.portal.release(TestPortal::kLeave);
  ASSERT_TRUE(eventually([&] { return e.Snapshot().empty(); }));
  EXPECT_EQ(e.runnerFor(m.ID), nullptr);
  EXPECT_TRUE(eventually([&] { return rig.net.openNodes() == 0; }));
  // After the leave completes, the runner is removed, and the node is logged out once and closed.
  EXPECT_EQ(rig.net.logouts(), 1);
  EXPECT_EQ(rig.portal.requests(TestPortal::kLeave)[0].body, R"({"secret":"secret-1","siteId":1})");
}

TEST(Engine, RemovalOfASwitchedOffMembershipOnItsFirstHeartbeat) {
  for (bool byStatus : {true, false}) {
    EngineRig rig;
    Membership m = rig.member("acme", 1);
    m.Paused = true;
    rig.writeState({m});
    if (byStatus) {
      // Both a 410 status and a reply that says the device left count as removal.
      rig.portal.queue(TestPortal::kHeartbeat, {410, ""});
    } else {
      rig.portal.setLeft(true);
    }
    Engine& e = rig.start();
    ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kLeave, 1));
    ASSERT_TRUE(eventually([&] { return e.Snapshot().empty(); }));
    // A switched-off membership is removed after its first heartbeat without ever making a node,
    // and the saved memberships become empty.
    EXPECT_EQ(rig.portal.count(TestPortal::kHeartbeat), 1u);
    EXPECT_EQ(rig.net.created().size(), 0u);
    EXPECT_NE(rig.stateText().find("\"memberships\": []"), std::string::npos) << rig.stateText();
  }
}

TEST(Engine, SwitchedOffMembershipReportsEveryInterval) {
  EngineRig rig;
  Membership m = rig.member("acme", 1);
  m.Paused = true;
  rig.writeState({m});
  Engine& e = rig.start();
  ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, 1));
  for (size_t n = 2; n <= 4; ++n) {
    ASSERT_TRUE(rig.clock.waitForSleepers(1));
    EXPECT_EQ(rig.portal.count(TestPortal::kHeartbeat), n - 1);
    // A switched-off membership still sends one heartbeat each time the clock moves by 30s.
    rig.clock.advance(30s);
    ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, n));
  }
  // Its last heartbeat time comes from the rig's clock, and the phase stays paused while it
  // reports.
  ASSERT_TRUE(eventually([&] { return rig.status(m.ID).LastHeartbeat == rig.clock.now(); }));
  EXPECT_EQ(rig.status(m.ID).Phase, "paused");
  auto start = std::chrono::steady_clock::now();
  e.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace tr::agent
