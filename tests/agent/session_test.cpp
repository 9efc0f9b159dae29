// Sessions, heartbeats and setup checks: going online with the one-time key,
// the heartbeat's body, timing and probe, and what a portal's answer changes.
#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/net.h"
#include "tests/agent/test_rig.h"

namespace tr::agent {
namespace {

using namespace std::chrono_literals;

// Info text of the single failed Setup check a main server gets; it is compared against the
// status, the heartbeat body and the log.
const char* kServerCheck = "a main server must be a Windows PC";

// The stored membership carries a one-time key. The first start creates the node with it and
// erases it from state once online. A second start over the same directory creates the node again
// with an empty key.
TEST(Session, FirstStartSpendsTheKeyAndLaterOnesResume) {
  EngineRig rig;
  Membership m = rig.member("acme", 1);
  rig.writeState({m});
  rig.net.setIPv4("100.64.0.9");
  rig.start();
  ASSERT_TRUE(rig.waitPhase(m.ID, "online"));
  Status s = rig.status(m.ID);
  EXPECT_EQ(s.IP, "100.64.0.9");
  EXPECT_EQ(s.Message, "");
  EXPECT_TRUE(eventually([&] { return rig.log.has("[acme-1] online as host-1 at 100.64.0.9"); }));

  // Each entry records one node creation the engine asked of the fake network: its state folder,
  // hostname, control URL, key and user-log callback.
  auto created = rig.net.created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].stateDir, nodeDir(rig.dir, "acme-1"));
  EXPECT_EQ(created[0].hostname, "host-1");
  EXPECT_EQ(created[0].controlURL, m.LoginServer);
  EXPECT_EQ(created[0].authKey, "key-1");
  // The node's own log lines must reach the agent log with the membership's "[acme-1] " prefix, so
  // the callback has to be set.
  ASSERT_TRUE(created[0].userLog);
  created[0].userLog("relay connected");
  EXPECT_TRUE(rig.log.has("[acme-1] relay connected"));

  ASSERT_TRUE(rig.stored(m.ID));
  // Once online, the key is cleared both in the stored membership and in the file text, which then
  // has no authKey field at all.
  EXPECT_EQ(rig.stored(m.ID)->AuthKey, "");
  EXPECT_EQ(rig.stateText().find("authKey"), std::string::npos);

  // The next start of the agent resumes the node with no key.
  rig.engine.reset();
  rig.start();
  ASSERT_TRUE(rig.waitPhase(m.ID, "online"));
  created = rig.net.created();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[1].authKey, "");
  // Neither the one-time key nor the agent secret may ever show up in the log.
  EXPECT_FALSE(rig.log.has("key-1"));
  EXPECT_FALSE(rig.log.has("secret-1"));
}

// The agent ended after its node registered but before the key was erased:
// the key comes back spent, and the node's own registration takes over.
TEST(Session, AKeySpentByAStartCutShortResumesTheNode) {
  EngineRig rig;
  Membership m = rig.member("acme", 1);
  rig.writeState({m});
  // Every start that carries a key fails with this error. The engine then starts again with an
  // empty key. So two creations are recorded (key, then ""), and only one node stays open.
  rig.net.refuseKeys("registering with the coordination server: key already used");
  rig.start();
  ASSERT_TRUE(rig.waitPhase(m.ID, "online"));
  auto created = rig.net.created();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].authKey, "key-1");
  EXPECT_EQ(created[1].authKey, "");
  EXPECT_EQ(rig.net.openNodes(), 1);
  ASSERT_TRUE(rig.stored(m.ID));
  EXPECT_EQ(rig.stored(m.ID)->AuthKey, "");

  // A key refused with no registration to fall back on stays an error.
  rig.engine.reset();
  Membership fresh = rig.member("globex", 2);
  rig.writeState({fresh});
  rig.net.refuseKeys("");
  // Every start now fails with this error. The status shows the fixed advice text rather than the
  // raw error, and this membership's key stays stored.
  rig.net.failStart("registering with the coordination server: invalid key");
  rig.start();
  ASSERT_TRUE(rig.waitPhase(fresh.ID, "error"));
  EXPECT_EQ(rig.status(fresh.ID).Message, "the device code was already used or has expired; ask for a new one");
  EXPECT_EQ(rig.stored(fresh.ID)->AuthKey, "key-2");
}

TEST(Session, HeartbeatsGoOutAtOnceThenOnEveryTick) {
  EngineRig rig;
  // The "server" role makes this a main server, which sends no serverReachable field.
  Membership m = rig.member("acme", 1, "server");
  rig.writeState({m});
  rig.start();
  // The first heartbeat goes out as the runner starts, before the fake clock moves at all.
  ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, 1));
  ASSERT_TRUE(eventually([&] { return rig.status(m.ID).LastHeartbeat == rig.clock.now(); }));
  auto first = rig.portal.requests(TestPortal::kHeartbeat)[0];
  EXPECT_EQ(first.json["siteId"], 1);
  EXPECT_EQ(first.json["secret"], "secret-1");
  EXPECT_EQ(first.json["ip"], "100.64.0.7");
  EXPECT_EQ(first.json["online"], true);
  EXPECT_EQ(first.json["paused"], false);
  EXPECT_EQ(first.json["version"], "9.9.9");
  EXPECT_FALSE(first.json.contains("serverReachable"));  // a main server does not probe
  EXPECT_FALSE(first.json.contains("error"));

  // The setup run's check travels with the heartbeats that follow it.
  ASSERT_TRUE(eventually([&] { return !rig.status(m.ID).Checks.empty(); }));
  // Each round waits until the runner is asleep, then advances one 30 s tick, which must produce
  // heartbeat n.
  for (size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(rig.clock.waitForSleepers(1));
    rig.clock.advance(30s);
    ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, n));
  }
  auto third = rig.portal.requests(TestPortal::kHeartbeat)[2];
  // In the heartbeat body the check's keys come out in info, name, ok order.
  EXPECT_EQ(json::dump(third.json["checks"]), std::string(R"([{"info":")") + kServerCheck + R"(","name":"Setup","ok":false}])");
  ASSERT_TRUE(eventually([&] { return rig.status(m.ID).LastHeartbeat == rig.clock.now(); }));
  // Two 30 s advances past the rig clock's starting value give start + 60, and the accepted
  // heartbeat stamps exactly that.
  EXPECT_EQ(rig.status(m.ID).LastHeartbeat, Time::fromUnix(1767225600 + 60));
}

TEST(Session, ATickDueDuringAHeartbeatRunsRightAfterItAndLaterOnesAreDropped) {
  EngineRig rig;
  Membership m = rig.member("acme", 1, "server");
  rig.writeState({m});
  rig.start();
  ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, 1));
  // After the first heartbeat the runner sleeps a full 30 s tick, the last entry in the clock's
  // sleep history.
  ASSERT_TRUE(rig.clock.waitForSleepers(1));
  EXPECT_EQ(rig.clock.history().back(), 30s);

  // Heartbeat answers are held, so the second heartbeat stays in flight while time moves on.
  rig.portal.hold(TestPortal::kHeartbeat);
  rig.clock.advance(30s);  // t=30: the second heartbeat, held at the portal
  ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, 2));
  rig.clock.advance(70s);  // t=100: the ticks of 60 and 90 fall due meanwhile
  // The sleep count before release lets the test prove that only one sleep follows.
  size_t sleeps = rig.clock.history().size();
  rig.portal.release(TestPortal::kHeartbeat);

  // One heartbeat at once for the missed ticks, then the wait for t=120.
  ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, 3));
  // Release must give exactly one more heartbeat with no sleep before it. Then one sleep of 20 s
  // follows: the next tick at 120 minus the current 100. The ticks due at 60 and 90 collapse into
  // that one heartbeat.
  ASSERT_TRUE(rig.clock.waitForSleepers(1));
  auto h = rig.clock.history();
  ASSERT_EQ(h.size(), sleeps + 1);
  EXPECT_EQ(h.back(), 20s);
  EXPECT_EQ(rig.portal.count(TestPortal::kHeartbeat), 3u);
}

TEST(Session, BranchesProbeTheFirstPortOfTheMainServer) {
  // A real listener on loopback with a port chosen by the system stands in as the main server's
  // RDP port.
  auto listener = listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  std::string host;
  int realPort = 0;
  // A true result from splitHostPort means failure. On success it fills realPort with the
  // listener's actual port.
  ASSERT_FALSE(splitHostPort((*listener)->address(), host, realPort));

  struct {
    std::string name;
    std::string role;
    std::string address;
    std::vector<int64_t> ports;
    bool routed;
    std::optional<bool> want;
  } cases[] = {
      {"reachable", "branch", "100.64.0.1", {3389, 445}, true, true},
      {"unreachable", "branch", "100.64.0.1", {3389, 445}, false, false},
      {"v6", "branch", "fd7a::1", {3389}, false, false},
      {"no address", "branch", "", {3389}, true, std::nullopt},
      {"no ports", "branch", "100.64.0.1", {}, true, std::nullopt},
      {"main server", "server", "100.64.0.1", {3389}, true, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    Membership m = rig.member("acme", 1, c.role);
    m.config.ServerAddress = c.address;
    m.config.Ports = List<int64_t>(c.ports);
    // The portal answers with the same configuration, so the first heartbeat leaves the address
    // and ports as set here.
    rig.portal.setConfig(m.config);
    if (c.routed) rig.net.route("100.64.0.1:3389", realPort);
    rig.writeState({m});
    rig.start();
    ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, 1));
    auto req = rig.portal.requests(TestPortal::kHeartbeat)[0];
    ASSERT_TRUE(eventually([&] { return rig.status(m.ID).ServerReachable == c.want; }));
    // The optional is tested for holding a value, not for being true, so the "unreachable" and
    // "v6" cases also expect one dial and a false field.
    if (c.want) {
      EXPECT_EQ(req.json["serverReachable"], *c.want);
      ASSERT_EQ(rig.net.dials().size(), 1u);
      // Only the first listed port is dialled. An IPv6 address is bracketed, and it fails here
      // because only the IPv4 target is routed.
      EXPECT_EQ(rig.net.dials()[0], c.address == "fd7a::1" ? "[fd7a::1]:3389" : "100.64.0.1:3389");
    } else {
      EXPECT_FALSE(req.json.contains("serverReachable"));
      EXPECT_TRUE(rig.net.dials().empty());
    }
  }
}

TEST(Session, TheProbeHasADeadlineAndAFailedSendKeepsTheLastHeartbeat) {
  EngineRig rig;
  Membership m = rig.member("acme", 1);
  m.config.ServerAddress = "100.64.0.1";
  m.config.Ports = List<int64_t>({3389});
  rig.portal.setConfig(m.config);
  rig.writeState({m});
  auto listener = listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  std::string host;
  int realPort = 0;
  ASSERT_FALSE(splitHostPort((*listener)->address(), host, realPort));
  // Routing the address to the real listener makes the first probe succeed, so ServerReachable
  // starts out true.
  rig.net.route("100.64.0.1:3389", realPort);
  EngineOptions o = rig.options();
  // The short deadline bounds how long a hanging dial can hold up the heartbeat.
  o.probeTimeout = 100ms;
  rig.make(o);
  // Start reports failure with a true result.
  ASSERT_FALSE(rig.engine->Start());
  ASSERT_TRUE(eventually([&] { return !rig.status(m.ID).LastHeartbeat.isZero(); }));
  Time accepted = rig.status(m.ID).LastHeartbeat;
  EXPECT_EQ(rig.status(m.ID).ServerReachable, true);

  // The main server goes quiet and the portal fails: the probe ends at its
  // deadline, the heartbeat still goes out, and only the probe's result changes.
  rig.net.route("100.64.0.1:3389", 0);
  rig.net.hangDials(true);
  // The 500 answer's error text contains the agent secret, which the log line below must show as
  // [hidden].
  rig.portal.queue(TestPortal::kHeartbeat, {500, R"({"error": "database down, secret-1 rejected"})"});
  ASSERT_TRUE(rig.clock.waitForSleepers(1));
  rig.clock.advance(30s);
  ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, 2));
  EXPECT_EQ(rig.portal.requests(TestPortal::kHeartbeat)[1].json["serverReachable"], false);
  ASSERT_TRUE(eventually([&] { return rig.status(m.ID).ServerReachable == false; }));
  // A refused heartbeat leaves LastHeartbeat at the last accepted one. The phase also stays
  // online, so only the probe result changes.
  EXPECT_EQ(rig.status(m.ID).LastHeartbeat, accepted);
  ASSERT_TRUE(eventually([&] { return rig.log.has("[acme-1] heartbeat: database down, [hidden] rejected"); }));
  EXPECT_EQ(rig.status(m.ID).Phase, "online");

  // An unreachable portal is logged the same way and retried on the next tick.
  rig.portal.queue(TestPortal::kHeartbeat, {200, "{\"left\": "});
  ASSERT_TRUE(rig.clock.waitForSleepers(1));
  rig.clock.advance(30s);
  ASSERT_TRUE(eventually([&] { return rig.log.count("[acme-1] heartbeat: ") == 2; }));
  EXPECT_FALSE(rig.log.has("secret-1"));
}

TEST(Session, RemovalOnTheFirstHeartbeatLeaves) {
  EngineRig rig;
  Membership m = rig.member("acme", 1);
  rig.writeState({m});
  // A 410 answer to the first heartbeat must lead to a leave request, removal from the snapshot,
  // closing of the node and no further heartbeats. It is logged as a removal, not as a heartbeat
  // error.
  rig.portal.queue(TestPortal::kHeartbeat, {410, ""});
  Engine& e = rig.start();
  ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kLeave, 1));
  ASSERT_TRUE(eventually([&] { return e.Snapshot().empty(); }));
  EXPECT_TRUE(rig.log.has("[acme-1] the portal removed this device"));
  EXPECT_FALSE(rig.log.has("[acme-1] heartbeat:"));
  EXPECT_TRUE(eventually([&] { return rig.net.openNodes() == 0; }));
  EXPECT_EQ(rig.portal.count(TestPortal::kHeartbeat), 1u);
}

// What a configuration answer changes, by what differs from the stored one.
TEST(Session, ConfigurationAnswersArePerTheirChange) {
  Config base;
  base.Ports = List<int64_t>({3389});
  base.BackupPaths = List<std::string>({"C:\\Data"});
  base.ServerAddress = "100.64.0.1";
  base.ServerName = "Main PC";
  // Machine's fields, in order, are name, role, online, ip, os, joined, paused and you, as the
  // state file test shows.
  base.Machines = List<Machine>({Machine{"Main PC", "server", true, "100.64.0.1", "windows", true, false, false}});

  struct Row {
    std::string name;
    std::function<void(Config&)> change;
    // logged expects the "configuration updated" line, reforwarded expects a new listen, and
    // rechecked expects a second setup run.
    bool logged, reforwarded, rechecked;
  };
  // Machine and serverOnline changes are stored but trigger nothing. Ports re-listen only. Backup
  // paths and server name log and recheck. A new server address does all three.
  std::vector<Row> rows = {
      {"nothing", [](Config&) {}, false, false, false},
      {"machines", [](Config& c) { c.Machines[0].Online = false; }, false, false, false},
      {"server online", [](Config& c) { c.ServerOnline = true; }, false, false, false},
      {"ports", [](Config& c) { c.Ports.push_back(445); }, true, true, false},
      {"server address", [](Config& c) { c.ServerAddress = "100.64.0.2"; }, true, true, true},
      {"backup paths", [](Config& c) { c.BackupPaths.push_back("D:\\"); }, true, false, true},
      {"server name", [](Config& c) { c.ServerName = "Big PC"; }, true, false, true},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    EngineRig rig;
    Membership m = rig.member("acme", 1, "server");
    m.config = base;
    rig.portal.setConfig(base);
    rig.writeState({m});
    rig.start();
    ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, 1));
    // The first setup run logs exactly one "setup: " line, the baseline for the rechecked column.
    ASSERT_TRUE(eventually([&] { return rig.log.count("[acme-1] setup: ") == 1; }));
    size_t listens = rig.net.listens().size();
    EXPECT_EQ(listens, 1u);

    Config next = base;
    row.change(next);
    rig.portal.setConfig(next);
    ASSERT_TRUE(rig.clock.waitForSleepers(1));
    rig.clock.advance(30s);
    ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, 2));
    // The changed configuration must be stored whatever the row, even where nothing else reacts.
    ASSERT_TRUE(eventually([&] { return rig.stored(m.ID) && rig.stored(m.ID)->config == next; }));
    ASSERT_TRUE(rig.clock.waitForSleepers(1));  // the heartbeat has been applied
    rig.engine->waitTasks();                    // and the setup run it started

    EXPECT_EQ(rig.log.has("[acme-1] configuration updated by the portal"), row.logged);
    // Any listen added after the baseline of one counts as re-forwarding.
    EXPECT_EQ(rig.net.listens().size() > listens, row.reforwarded);
    EXPECT_EQ(rig.log.count("[acme-1] setup: "), row.rechecked ? 2u : 1u);
  }
}

TEST(Session, ASwitchedOffMembershipStoresNewConfigurationsSilently) {
  EngineRig rig;
  Membership m = rig.member("acme", 1, "server");
  // A switched-off membership still sends heartbeats and stores the answer. But no node is
  // created, no setup runs, nothing is logged, and no loopback address is added.
  m.Paused = true;
  m.config.Ports = List<int64_t>({3389});
  rig.writeState({m});
  Config next = m.config;
  next.ServerAddress = "100.64.0.2";
  next.ServerName = "Main";
  next.Ports.push_back(445);
  rig.portal.setConfig(next);
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.stored(m.ID) && rig.stored(m.ID)->config == next; }));
  ASSERT_TRUE(rig.clock.waitForSleepers(1));
  rig.engine->waitTasks();
  EXPECT_FALSE(rig.log.has("configuration updated"));
  EXPECT_FALSE(rig.log.has("setup"));
  EXPECT_TRUE(rig.net.created().empty());
  EXPECT_TRUE(rig.platform.loopbacks().empty());
}

TEST(Setup, MainServersGetOneFailedCheckAndBranchesNone) {
  EngineRig rig;
  Membership server = rig.member("acme", 1, "server");
  Membership branch = rig.member("bravo", 2, "branch");
  rig.writeState({server, branch});
  rig.start();
  // The server must end with exactly one check, the failed Setup one, and no run still marked in
  // progress.
  ASSERT_TRUE(eventually([&] { return rig.status(server.ID).Checks.size() == 1; }));
  EXPECT_EQ(rig.status(server.ID).Checks[0], (Check{"Setup", false, kServerCheck}));
  EXPECT_FALSE(rig.status(server.ID).SetupRunning);
  ASSERT_TRUE(rig.waitPhase(branch.ID, "online"));
  ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, 2));
  // Rerunning setup for a branch must produce no setup log line for it.
  rig.engine->RerunSetup(branch.ID);
  rig.engine->waitTasks();
  EXPECT_EQ(rig.log.count(std::string("[acme-1] setup: ") + kServerCheck), 1u);
  EXPECT_FALSE(rig.log.has("[bravo-2] setup"));
}

TEST(Setup, RerunSetupForOneAllNoneOrARunningOne) {
  EngineRig rig;
  Membership a = rig.member("acme", 1, "server"), b = rig.member("bravo", 2, "server");
  a.Paused = b.Paused = true;
  rig.writeState({a, b});
  Engine& e = rig.start();
  auto checksOf = [&](const std::string& id) { return rig.status(id).Checks.size(); };
  ASSERT_TRUE(rig.portal.waitForRequests(TestPortal::kHeartbeat, 2));  // both runners are in their loops

  // An unknown ID and an ID differing only in case both match nothing, so no check appears.
  e.RerunSetup("nobody-3");
  e.RerunSetup("ACME-1");
  e.waitTasks();
  EXPECT_EQ(checksOf(a.ID), 0u);
  e.RerunSetup(a.ID);
  e.waitTasks();
  EXPECT_EQ(checksOf(a.ID), 1u);
  // Even while switched off, a rerun stores its check in the status, and the phase stays paused.
  EXPECT_EQ(rig.status(a.ID).Phase, "paused");  // the check lands in the switched-off status
  EXPECT_EQ(checksOf(b.ID), 0u);

  // An empty ID reruns every membership: acme logs its second setup line and bravo its first.
  e.RerunSetup("");
  e.waitTasks();
  EXPECT_EQ(rig.log.count("[acme-1] setup"), 2u);
  EXPECT_EQ(checksOf(b.ID), 1u);

  // A run already in progress takes the request; nothing is queued.
  e.setStatus(e.runnerFor(b.ID), [](Status& s) {
    s.Checks = {};
    s.SetupRunning = true;
  });
  e.runSetup(Context::background(), b.ID);
  EXPECT_EQ(checksOf(b.ID), 0u);
  EXPECT_TRUE(rig.status(b.ID).SetupRunning);

  // Without a runner, nothing happens.
  e.Stop();
  e.runSetup(Context::background(), a.ID);
  e.RerunSetup("");
  rig.engine.reset();
  EXPECT_EQ(rig.log.count("[acme-1] setup"), 2u);
  EXPECT_EQ(rig.log.count("[bravo-2] setup"), 1u);
}

}  // namespace
}  // namespace tr::agent
