/*
 * Exercises Bridge against a FakeAgent on loopback. Each test builds options with testOptions, so
 * the bridge talks to the fake agent, keeps its config under a temporary directory and runs
 * commands through a RecordingRunner. Tests set the agent's status answer, then call snapshot(),
 * refresh(), setBusy() or the action methods. They check the JSON text, the listener pushes and
 * the requests the agent recorded. Pushes collects each pushed snapshot as JSON text under a
 * mutex, because setBusy can run the listener on whichever thread calls it.
 */
#include "desktop/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/desktop/test_servers.h"

namespace tr::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::TempDir;
using testing::agentMembership;
using testing::agentStatus;
using testing::testOptions;

struct Pushes {
  std::mutex mu;
  std::vector<std::string> texts;
  void install(Bridge& b) {
    // Stores the dumped text rather than the Snapshot, so tests can count pushes and search the
    // exact JSON that was pushed.
    b.setListener([this](const Snapshot& s) {
      std::lock_guard<std::mutex> g(mu);
      texts.push_back(json::dump(toJSON(s)));
    });
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return texts.size();
  }
};

struct BridgeTest : ::testing::Test {
  FakeAgent agent;
  TempDir dir;
  RecordingRunner runner;
  // opts is built from agent.base() and dir.path, so agent and dir must stay declared above it;
  // members are constructed in declaration order.
  BridgeOptions opts = testOptions(agent.base(), dir.path, &runner);
};

TEST_F(BridgeTest, SnapshotWithTheAgentStopped) {
  // Nothing listens on loopback port 1, so the status fetch fails and the snapshot reads as not
  // running, with an empty service version.
  opts.serviceAddress = "http://127.0.0.1:1";
  Bridge b(opts);
  // The stopped snapshot has no busy or service keys at all, and the keys come in a fixed order,
  // so the whole text can be compared at once.
  EXPECT_EQ(json::dump(toJSON(b.snapshot())),
            R"({"appVersion":"0.2.1","platform":"darwin","serviceRunning":false,"serviceVersion":"",)"
            R"("serviceOutdated":false,"remoteClient":false})");
  // setBusy needs no agent; the marker shows up in the next snapshot.
  b.setBusy("join");
  EXPECT_EQ(b.snapshot().Busy, "join");
}

TEST_F(BridgeTest, ServiceOutdatedWhenVersionsDifferEitherWay) {
  struct Case {
    std::string app, agentVersion;
    bool outdated;
  } cases[] = {{"0.2.1", "0.2.0", true}, {"0.2.1", "0.3.0", true}, {"0.2.1", "0.2.1", false},
               {"dev", "0.2.1", false}};
  for (const Case& c : cases) {
    agent.setStatus(200, agentStatus(c.agentVersion, {}));
    opts.appVersion = c.app;
    // A fresh Bridge for each case, so the appVersion set for this case is the one compared.
    Snapshot s = Bridge(opts).snapshot();
    EXPECT_TRUE(s.ServiceRunning);
    EXPECT_EQ(s.ServiceVersion, c.agentVersion);
    EXPECT_EQ(s.ServiceOutdated, c.outdated) << c.app << " vs " << c.agentVersion;
  }
}

TEST_F(BridgeTest, BadAgentAnswersReadAsNotRunning) {
  // A short timeout, so the held status request below gives up quickly; the 2s bound shows the
  // bridge does not wait for the hold.
  opts.serviceTimeout = 300ms;
  Bridge b(opts);
  // Non-JSON text, a 500 answer and a memberships value of the wrong shape must all give
  // ServiceRunning false and no Service.
  for (auto [code, body] : {std::pair{200, std::string("garbage")}, std::pair{500, std::string("{}")},
                            std::pair{200, std::string(R"({"memberships":{"a":1}})")}}) {
    agent.setStatus(code, body);
    Snapshot s = b.refresh();
    EXPECT_FALSE(s.ServiceRunning) << body;
    EXPECT_FALSE(s.Service.has_value());
  }
  agent.setStatus(200, agentStatus("0.2.1", {}));
  // The hold stays in place to the end of the test; FakeAgent's destructor releases it so its
  // server can stop.
  agent.hold();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b.refresh().ServiceRunning);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(BridgeTest, PushesOnlyWhenTheSnapshotTextChanges) {
  Bridge b(opts);
  Pushes p;
  p.install(b);
  agent.setStatus(200, agentStatus("0.2.1", {agentMembership()}));
  // Two refreshes of the same state give one push: only a change in the snapshot's JSON text is
  // pushed.
  b.refresh();
  b.refresh();
  EXPECT_EQ(p.count(), 1u);

  // A key that the desktop copies drop changes nothing.
  agent.setStatus(200, agentStatus("0.2.1", {agentMembership({{"slot", "3"}})}));
  b.refresh();
  EXPECT_EQ(p.count(), 1u);

  // A changed heartbeat does change the text, so a second push carries the new value.
  agent.setStatus(200, agentStatus("0.2.1", {agentMembership({{"status.lastHeartbeat", "\"2025-03-07T10:05:32+01:00\""}})}));
  b.refresh();
  ASSERT_EQ(p.count(), 2u);
  EXPECT_NE(p.texts[1].find("2025-03-07T10:05:32+01:00"), std::string::npos);
}

TEST_F(BridgeTest, BusyMarkerPushesAtOnce) {
  Bridge b(opts);
  Pushes p;
  // The listener is installed after the refresh, so only the two setBusy pushes are counted.
  b.refresh();
  p.install(b);
  b.setBusy("service");
  b.setBusy("");
  ASSERT_EQ(p.count(), 2u);
  EXPECT_NE(p.texts[0].find(R"("busy":"service")"), std::string::npos);
  // Clearing busy with an empty string drops the busy key from the JSON, rather than writing an
  // empty value.
  EXPECT_EQ(p.texts[1].find("busy"), std::string::npos);
}

TEST_F(BridgeTest, ListenerCallsNeverOverlapAndEndOnTheLatestState) {
  Bridge b(opts);
  // inside counts the listener calls in progress, so any call that starts while another is running
  // bumps overlaps.
  std::atomic<int> inside{0}, overlaps{0};
  std::mutex mu;
  std::string last;
  b.setListener([&](const Snapshot& s) {
    if (inside.fetch_add(1) != 0) overlaps++;
    // Yielding widens the window in which a second call could enter if the bridge did not
    // serialize the calls.
    std::this_thread::yield();
    {
      std::lock_guard<std::mutex> g(mu);
      last = s.Busy;
    }
    inside.fetch_sub(1);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&b, t] {
      // Six threads each set five distinct markers, so any call order is possible and every push
      // carries a different Busy value.
      for (int i = 0; i < 5; ++i) b.setBusy("leave:" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Whatever order the refreshes finished in, the window shows the state
  // that was compared last, which a fresh refresh confirms without a push.
  Snapshot now = b.refresh();
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(last, now.Busy);
}

TEST_F(BridgeTest, MembershipLooksUpTheFreshList) {
  agent.setStatus(200, agentStatus("0.2.1", {agentMembership(), agentMembership({{"id", "\"BETA-2\""}})}));
  Bridge b(opts);
  // membership() fetches the status anew and matches IDs exactly: lower-case beta-2 is not found.
  auto m = b.membership("BETA-2");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->ID, "BETA-2");
  EXPECT_EQ(b.membership("beta-2").error().message(), "that business isn't on this device any more");
  agent.setStatus(500, "");
  // Once the agent answers 500 there is no list to search, and the error text is the same as for a
  // missing ID.
  EXPECT_EQ(b.membership("BETA-2").error().message(), "that business isn't on this device any more");
}

TEST_F(BridgeTest, SetOnAndRunSetupTalkToTheAgent) {
  Bridge b(opts);
  // SetOn(id, false) sends paused:true, the inverse of on; an empty Error converts to false.
  EXPECT_FALSE(b.SetOn("ACME-1", false));
  EXPECT_FALSE(b.RunSetup("ACME-1"));
  auto seen = agent.requests();
  ASSERT_EQ(seen.size(), 3u);  // SetOn refreshes afterwards, RunSetup doesn't
  EXPECT_EQ(seen[0].path, "/api/pause");
  EXPECT_EQ(seen[0].body, R"({"id":"ACME-1","paused":true})");
  EXPECT_EQ(seen[1].path, "/api/status");
  EXPECT_EQ(seen[2].path, "/api/setup");
  EXPECT_EQ(seen[2].body, R"({"id":"ACME-1"})");

  // When the agent answers 400 with an error field, that field's text becomes SetOn's error, and
  // the request body still goes out with paused:false.
  agent.setAnswer("/api/pause", 400, "{\"error\":\"no such membership\"}\n");
  EXPECT_EQ(b.SetOn("X", true).message(), "no such membership");
  EXPECT_EQ(agent.requests()[3].body, R"({"id":"X","paused":false})");
}

TEST_F(BridgeTest, CallsByName) {
  agent.setStatus(200, agentStatus("0.2.1", {agentMembership()}));
  Bridge b(opts);
  // callJSON takes a method name and a JSON array of arguments and returns the result as JSON
  // text.
  auto state = b.callJSON("State", "[]");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->rfind(R"({"appVersion":"0.2.1","platform":"darwin","serviceRunning":true,)", 0), 0u);

  auto off = b.callJSON("SetOn", R"(["ACME-1",false])");
  ASSERT_TRUE(off.ok()) << off.error().message();
  // A method with no result returns null, and SetOn's follow-up status fetch is the last request
  // the agent saw.
  EXPECT_EQ(*off, "null");
  EXPECT_EQ(agent.requests().back().path, "/api/status");

  // An empty argument string is accepted for a method that takes no parameters.
  EXPECT_EQ(*b.callJSON("DeviceName", ""), "\"Front-Desk\"");
  EXPECT_EQ(*b.callJSON("LaunchAtLogin", "[]"), "false");
  // A wrong-typed argument and malformed JSON both give the bad-arguments error that names the
  // method.
  EXPECT_EQ(b.callJSON("SetOn", R"(["ACME-1","yes"])").error().message(), "bad arguments for SetOn");
  EXPECT_EQ(b.callJSON("Leave", "{").error().message(), "bad arguments for Leave");
  // Snapshot is not among the names callJSON dispatches, even though Bridge has a snapshot()
  // method.
  EXPECT_EQ(b.callJSON("Snapshot", "[]").error().message(), "unknown method \"Snapshot\"");
  EXPECT_EQ(b.callJSON("DownloadUpdate", "[]").error().message(), "Tessaroute is up to date");
  EXPECT_EQ(b.callJSON("OpenPortal", R"(["NOPE-1"])").error().message(),
            "that business isn't on this device any more");
}

TEST_F(BridgeTest, LaunchAtSignInThroughTheShellsFacility) {
  Bridge b(opts);
  // Without an autostart facility, LaunchAtLogin reads false and SetLaunchAtLogin returns an
  // error, which converts to true.
  EXPECT_FALSE(b.LaunchAtLogin());
  EXPECT_TRUE(b.SetLaunchAtLogin(true));
  // With an XdgAutostart under the temp config directory, setting and clearing both succeed and
  // read back.
  b.setAutostart(std::make_shared<XdgAutostart>(dir.path + "/config", "/opt/Tessaroute/tessaroute"));
  EXPECT_FALSE(b.SetLaunchAtLogin(true));
  EXPECT_TRUE(b.LaunchAtLogin());
  EXPECT_FALSE(b.SetLaunchAtLogin(false));
  EXPECT_FALSE(b.LaunchAtLogin());
}

}  // namespace
}  // namespace tr::desktop
