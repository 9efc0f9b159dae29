/*
 * Tests the update check in two parts: newerVersion's comparison of version strings, then a Bridge
 * that asks a portal for /api/app/latest over TLS and turns a newer manifest into an offer in its
 * Snapshot. The UpdateCheck fixture runs a local TLS portal whose handler serves the status and
 * body that answer() last stored under mu. Its fake agent reports a status whose second membership
 * names that portal, rewritten by usePortal(). Each test builds a Bridge from opts and calls
 * checkForUpdate(). It then reads snapshot().update, the pushed snapshots, the runner's recorded
 * commands or portal.hits().
 */
#include "desktop/update.h"

#include <gtest/gtest.h>

#include "desktop/bridge.h"
#include "tests/desktop/test_servers.h"

namespace tr::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::TempDir;
using testing::TlsServer;
using testing::agentMembership;
using testing::agentStatus;
using testing::testOptions;

TEST(NewerVersion, ComparesTheFirstThreeNumbers) {
  struct Case {
    const char *candidate, *current;
    bool newer;
  } cases[] = {
      {"0.2.10", "0.2.9", true},      {"v0.3", "0.2.1", true},        {"0.2.1", "0.2.1", false},
      {"1.0.0-beta", "0.9.9", true},  {"0.2.1.9", "0.2.1", false},    {"0.2", "0.2.0", false},
      {"0.2.1", "0.2.10", false},     {"v1.0.0", "v0.9.0", true},     {"vv1", "0.0.1", false},
      {" 0.+3", "0.2", true},         {"0.-1", "0.0", false},         {"x.y.z", "0.0.0", false},
      {"99999999999999999999", "1", false},  // beyond 64 bits reads as 0
      {"0.2.1", "dev", true},
  };
  for (const Case& c : cases) EXPECT_EQ(newerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

struct UpdateCheck : ::testing::Test {
  FakeAgent agent;
  TempDir dir;
  RecordingRunner runner;
  // What the portal's handler reads: declared before the portal, so that the
  // portal stops (and its handlers end) before these go.
  std::mutex mu;
  // The status and body the handler serves; change them only through answer(), so the handler
  // thread reads them under mu.
  int code = 200;
  std::string manifest;
  TlsServer portal{dir.path};
  // The runner passed here records commands instead of running them, which lets the tests check
  // runner.calls() after DownloadUpdate.
  BridgeOptions opts = testOptions(agent.base(), dir.path, &runner);

  void SetUp() override {
    portal.server().Get("/api/app/latest", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the lock and before any answer, so portal.hits() counts every request that
      // arrives, whatever status it gets.
      portal.countHit();
      std::lock_guard<std::mutex> g(mu);
      res.status = code;
      res.set_content(manifest, "application/json");
    });
    portal.start();
    // The CA file and a 2 s timeout go into opts before any Bridge copies them; tests that build a
    // Bridge later see these values.
    opts.updateCAFile = portal.caFile();
    opts.updateTimeout = 2s;
    usePortal(portal.base());
  }
  // The first membership names an empty portal and the second, B-2, names url, so the portal is
  // found only through the membership that names one.
  void usePortal(const std::string& url) {
    agent.setStatus(200, agentStatus("0.2.1", {agentMembership({{"portalUrl", "\"\""}}),
                                               agentMembership({{"id", "\"B-2\""}, {"portalUrl", "\"" + url + "\""}})}));
  }
  void answer(int status, std::string body) {
    std::lock_guard<std::mutex> g(mu);
    code = status;
    manifest = std::move(body);
  }
  // Only the mac link varies; the windows link always points off the portal, yet offers are
  // accepted, and the offered url equals the mac link.
  std::string offer(const std::string& version, const std::string& mac) {
    return R"({"version":")" + version + R"(","windows":"https://elsewhere.example/w.exe","mac":")" + mac + "\"}";
  }
};

TEST_F(UpdateCheck, OffersANewerVersionOnTheSamePortalAndOpensIt) {
  Bridge b(opts);
  std::vector<Snapshot> pushed;
  b.setListener([&](const Snapshot& s) { pushed.push_back(s); });
  std::string url = portal.base() + "/downloads/Tessaroute-0.3.0.dmg";
  answer(200, offer("0.3.0", url));
  // One newer offer is pushed to the listener exactly once and serialized as just version and url.
  b.checkForUpdate();
  ASSERT_EQ(pushed.size(), 1u);
  ASSERT_TRUE(pushed[0].update.has_value());
  EXPECT_EQ(json::dump(toJSON(*pushed[0].update)), R"({"version":"0.3.0","url":")" + url + "\"}");
  // DownloadUpdate returns a false Error on success, and the last recorded command opens the
  // offered url.
  EXPECT_FALSE(b.DownloadUpdate());
  EXPECT_EQ(runner.calls().back(), openAddressCommand(url));

  // Nothing newer clears the offer.
  answer(200, offer("0.2.1", portal.base() + "/downloads/Tessaroute-0.2.1.dmg"));
  // An equal version clears the held offer, and DownloadUpdate then fails with an up-to-date
  // message.
  b.checkForUpdate();
  EXPECT_FALSE(b.snapshot().update.has_value());
  EXPECT_EQ(b.DownloadUpdate().message(), "Tessaroute is up to date");
}

// Each rejected link is dropped, and the previously held offer is cleared too, unlike a failed
// check. The rejected links are a foreign host, a host that only begins with the portal's address,
// the bare base with no path, and an empty link.
TEST_F(UpdateCheck, ADownloadOffThePortalIsNoUpdate) {
  Bridge b(opts);
  answer(200, offer("0.3.0", portal.base() + "/d.dmg"));
  b.checkForUpdate();
  ASSERT_TRUE(b.snapshot().update.has_value());
  for (std::string mac : {std::string("https://evil.example/Tessaroute.dmg"), portal.base() + ".evil.example/d.dmg",
                          portal.base(), std::string("")}) {
    answer(200, offer("0.3.0", mac));
    b.checkForUpdate();
    EXPECT_FALSE(b.snapshot().update.has_value()) << mac;
  }
}

TEST_F(UpdateCheck, FailedChecksKeepTheHeldOffer) {
  Bridge b(opts);
  // Text after the JSON object is ignored, so this first check still yields an offer for 0.3.0.
  answer(200, offer("0.3.0", portal.base() + "/d.dmg") + "\ntrailing text is not read");
  b.checkForUpdate();
  ASSERT_TRUE(b.snapshot().update.has_value());

  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {404, "{}"},
      {201, offer("0.4.0", portal.base() + "/d.dmg")},
      {200, "not json"},
      {200, R"({"version":4})"},
      {200, R"({"version":"0.4.0","pad":")" + std::string(70000, 'x') + "\"}"},  // past the 64 KiB cap
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    b.checkForUpdate();
    auto held = b.snapshot().update;
    ASSERT_TRUE(held.has_value()) << c.status << " " << c.body.substr(0, 40);
    EXPECT_EQ(held->Version, "0.3.0");
  }
  // An unreachable portal also keeps the offer; the unchanged hit count shows no request reached
  // the test portal.
  int hits = portal.hits();
  usePortal("https://127.0.0.1:1");  // nothing answers
  b.checkForUpdate();
  EXPECT_TRUE(b.snapshot().update.has_value());
  EXPECT_EQ(portal.hits(), hits);
}

TEST_F(UpdateCheck, WhichPortalIsAsked) {
  // Each block builds a fresh Bridge for a single check, so hit counts of 1 and then 2 show
  // exactly one request per check.
  answer(200, offer("0.3.0", portal.base() + "/d.dmg"));
  {
    // Trailing slashes are removed before the path is added.
    usePortal(portal.base() + "///");
    Bridge b(opts);
    b.checkForUpdate();
    EXPECT_EQ(portal.hits(), 1);
    EXPECT_TRUE(b.snapshot().update.has_value());
  }
  {
    // No membership names a portal: the agent's default portal.
    agent.setStatus(200, agentStatus("0.2.1", {agentMembership({{"portalUrl", "\"\""}})}, portal.base()));
    Bridge b(opts);
    b.checkForUpdate();
    EXPECT_EQ(portal.hits(), 2);
    EXPECT_TRUE(b.snapshot().update.has_value());
  }
  // No request at all: a plain-HTTP portal, a development build, the agent stopped.
  usePortal("http://127.0.0.1:1");
  // None of these three Bridges reaches the portal, which the final count of 2 confirms: a
  // plain-HTTP portal address, an appVersion of "dev", and an agent status of 500.
  Bridge(opts).checkForUpdate();
  usePortal(portal.base());
  BridgeOptions dev = opts;
  dev.appVersion = "dev";
  Bridge(dev).checkForUpdate();
  agent.setStatus(500, "");
  Bridge(opts).checkForUpdate();
  EXPECT_EQ(portal.hits(), 2);
}

}  // namespace
}  // namespace tr::desktop
