// Joining and leaving a business against the in-process portal and network:
// what is checked before and after the portal, what is stored, which runner
// runs, and what a leave removes even when the portal cannot be reached.
#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/strings.h"
#include "tests/agent/test_rig.h"

namespace tr::agent {
namespace {

using namespace std::chrono_literals;

// BusinessName becomes business plus " Ltd", the name the engine quotes in its log lines and
// refusals.
joinResponse answer(const std::string& business, int64_t site, const std::string& role = "branch") {
  joinResponse r;
  r.SiteID = site;
  r.SiteName = "Front desk";
  r.Role = role;
  r.Hostname = "front-desk";
  r.BusinessID = business;
  r.BusinessName = business + " Ltd";
  r.LoginServer = "http://127.0.0.1:1";
  r.AuthKey = "tskey-once";
  r.AgentSecret = "agent-secret";
  r.config.ServerAddress = "100.64.0.1";
  return r;
}

// Reads the saved state file in its stored order; it returns an empty list when the file is
// missing or does not parse.
std::vector<std::string> storedIDs(EngineRig& rig) {
  std::vector<std::string> ids;
  auto v = json::parse(rig.stateText());
  State st;
  if (v.ok() && !fromJSON(*v, st))
    for (auto& m : st.Memberships) ids.push_back(m.ID);
  return ids;
}

class JoinLeave : public ::testing::Test {
 protected:
  // The default code carries surrounding spaces, which the join trims before sending, as the check
  // of sent.Code shows.
  Result<MemberView> join(const std::string& portal, const std::string& business, const std::string& code = " 123-456 ") {
    return rig.engine->Join(Context::background(), portal, business, code, "Ann's Mac");
  }
  EngineRig rig;
};

TEST_F(JoinLeave, JoinStoresTheMembershipAndStartsItsRunner) {
  rig.start();
  rig.portal.setJoinAnswer(answer("Acme", 42));
  std::string nodes = nodeDir(rig.dir, "acme-42");
  ASSERT_FALSE(mkdirAll(nodes, 0700));
  // A stale identity file in the node folder of acme-42 must be gone after the join.
  ASSERT_FALSE(writeFileAtomic(joinPath(nodes, "identity"), "old", 0600));

  // Spaces and trailing slashes around the portal address and spaces around the business are
  // trimmed: the stored URL equals the portal's own, and "Acme" is sent.
  auto v = join("  " + rig.portal.url() + "//  ", "  Acme ");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->ID, "acme-42");
  EXPECT_EQ(v->PortalURL, rig.portal.url());
  // Slot 0 gives loopbackHost(0), which is 127.0.0.1.
  EXPECT_EQ(v->LocalHost, "127.0.0.1");

  auto reqs = rig.portal.requests(TestPortal::kJoin);
  ASSERT_EQ(reqs.size(), 1u);
  joinRequest sent;
  ASSERT_FALSE(fromJSON(reqs[0].json, sent));
  EXPECT_EQ(sent.BusinessID, "Acme");
  EXPECT_EQ(sent.Code, "123-456");
  EXPECT_EQ(sent.DeviceName, "Ann's Mac");
  EXPECT_EQ(sent.OS, "darwin");
  EXPECT_EQ(sent.Version, "9.9.9");

  auto m = rig.stored("acme-42");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Slot, 0);
  EXPECT_EQ(m->PortalURL, rig.portal.url());
  EXPECT_EQ(m->AgentSecret, "agent-secret");
  // JoinedAt comes from the rig's clock, not the wall clock.
  EXPECT_EQ(m->JoinedAt.unixNanos(), rig.clock.now().unixNanos());
  EXPECT_FALSE(pathExists(joinPath(nodes, "identity")));
  EXPECT_TRUE(rig.log.has("joined Acme Ltd as Front desk (branch)"));
  EXPECT_TRUE(rig.waitPhase("acme-42", "online"));
  ASSERT_FALSE(rig.net.created().empty());
  EXPECT_EQ(rig.net.created().back().authKey, "tskey-once");
}

TEST_F(JoinLeave, PortalAddressRules) {
  rig.start();
  rig.portal.setJoinAnswer(answer("Acme", 42));
  // The scheme check is case-sensitive, so an uppercase HTTPS is refused like a missing scheme or
  // an empty address, and none of these reach the portal.
  for (std::string bad : {"HTTPS://portal.example", "Http://portal.example", "ftp://portal.example", "portal.example", ""}) {
    auto v = join(bad, "Acme");
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.error().message(), "the portal address must start with https://") << bad;
  }
  EXPECT_EQ(rig.portal.count(TestPortal::kJoin), 0u);
  EXPECT_TRUE(join(rig.portal.url(), "Acme").ok());  // plain http is allowed
}

TEST_F(JoinLeave, SameBusinessAtTheSamePortalIsRefusedBeforeThePortal) {
  Membership m = rig.member("Acme", 42);
  m.PortalURL = "https://Portal.Example";
  rig.writeState({m});
  rig.start();
  // Scheme and host case, a trailing slash and the business ID's case are all ignored when
  // matching, so this counts as the stored membership and is refused with no join request.
  auto v = join("https://portal.example/", "ACME");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(),
            "this device is already part of Acme Ltd. Leave it there first to join with a different code");
  EXPECT_EQ(rig.portal.count(TestPortal::kJoin), 0u);
}

// The same site reached through another portal address replaces the
// membership: its old runner stops, the new one keeps the slot and moves to
// the end of the list.
TEST_F(JoinLeave, RejoinOfTheSameSiteReplacesItAndKeepsItsSlot) {
  Membership old = rig.member("Acme", 42);
  old.Slot = 3;
  old.PortalURL = "https://old.example";
  Membership other = rig.member("Beta", 7);
  other.Slot = 0;
  rig.writeState({old, other});
  rig.start();
  // The runner from before the rejoin is kept so the test can check that its context was ended.
  runnerPtr before = rig.engine->runnerFor("acme-42");
  ASSERT_TRUE(before);

  rig.portal.setJoinAnswer(answer("Acme", 42));
  auto v = join(rig.portal.url(), "Acme");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE(before->ctx.done());
  runnerPtr after = rig.engine->runnerFor("acme-42");
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(storedIDs(rig), (std::vector<std::string>{"beta-7", "acme-42"}));
  EXPECT_EQ(rig.stored("acme-42")->Slot, 3);
  EXPECT_EQ(rig.stored("acme-42")->PortalURL, rig.portal.url());
  EXPECT_EQ(v->LocalHost, "127.0.0.4");
}

TEST_F(JoinLeave, SecondMainServerIsRefusedAfterThePortal) {
  rig.writeState({rig.member("Beta", 7, "server")});
  rig.start();
  rig.portal.setJoinAnswer(answer("Acme", 42, "server"));
  auto v = join(rig.portal.url(), "Acme");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(),
            "this PC is already the main server of Beta Ltd; one PC can be the main server of one business");
  // The role comes from the portal's answer, so the refusal follows one join request and stores
  // nothing.
  EXPECT_EQ(rig.portal.count(TestPortal::kJoin), 1u);
  EXPECT_EQ(storedIDs(rig), std::vector<std::string>{"beta-7"});
  EXPECT_EQ(rig.engine->Snapshot().size(), 1u);
  EXPECT_FALSE(rig.engine->runnerFor("acme-42"));
}

TEST_F(JoinLeave, PortalRefusalStoresNothing) {
  rig.start();
  // The message is the error field of the 403 body, and the state file is never created.
  rig.portal.queue(TestPortal::kJoin, {403, R"({"error":"that device code has expired"})"});
  auto v = join(rig.portal.url(), "Acme");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "that device code has expired");
  EXPECT_TRUE(rig.engine->Snapshot().empty());
  EXPECT_EQ(rig.stateText(), "");
}

TEST_F(JoinLeave, FailedSaveIsReportedAndStartsNoRunner) {
  rig.start();
  // A directory at the temporary name makes the save fail; the join then reports it and its status
  // reads Stopped.
  ASSERT_FALSE(mkdirAll(joinPath(rig.dir, "state.json.tmp"), 0700));  // the write cannot replace it
  rig.portal.setJoinAnswer(answer("Acme", 42));
  auto v = join(rig.portal.url(), "Acme");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(startsWith(v.error().message(), "saving state: ")) << v.error().message();
  EXPECT_FALSE(rig.engine->runnerFor("acme-42"));
  EXPECT_EQ(rig.status("acme-42").Message, "Stopped");
}

// The leave completes on this device whatever the portal does; the node is
// logged out before its runner stops.
TEST_F(JoinLeave, LeaveRemovesEverythingEvenWhenThePortalIsUnreachable) {
  Membership m = rig.member("Acme", 42);
  m.PortalURL = "http://127.0.0.1:1";
  rig.writeState({m, rig.member("Beta", 7)});
  std::string home = joinPath(rig.dir, "home");
  std::string shortcut = joinPath(home, "Desktop/Main server - Acme Ltd.rdp");
  ASSERT_FALSE(mkdirAll(joinPath(home, "Desktop"), 0700));
  ASSERT_FALSE(writeFileAtomic(shortcut, "full address:s:127.0.0.1:13389", 0644));
  // The screen user's home holds a shortcut named after the business, which the leave must delete.
  rig.platform.setUser("ann", home);
  rig.start();
  ASSERT_TRUE(rig.waitPhase("acme-42", "online"));
  ASSERT_FALSE(mkdirAll(nodeDir(rig.dir, "acme-42"), 0700));

  Error err = rig.engine->Leave(Context::background(), "acme-42");
  EXPECT_FALSE(err) << err.message();
  // The portal at port 1 cannot be reached; that failure is only logged, and the leave still logs
  // out the node once and removes the runner, shortcut, node folder and stored entry.
  EXPECT_TRUE(rig.log.has("[acme-42] telling the portal: "));
  EXPECT_TRUE(rig.log.has("left Acme Ltd"));
  EXPECT_EQ(rig.net.logouts(), 1);
  EXPECT_FALSE(rig.engine->runnerFor("acme-42"));
  EXPECT_FALSE(pathExists(shortcut));
  EXPECT_FALSE(pathExists(nodeDir(rig.dir, "acme-42")));
  EXPECT_EQ(storedIDs(rig), std::vector<std::string>{"beta-7"});
  EXPECT_TRUE(rig.engine->runnerFor("beta-7"));
}

TEST_F(JoinLeave, LeaveTellsThePortal) {
  rig.writeState({rig.member("Acme", 42, "server")});
  rig.start();
  ASSERT_FALSE(rig.engine->Leave(Context::background(), "acme-42"));
  auto reqs = rig.portal.requests(TestPortal::kLeave);
  ASSERT_EQ(reqs.size(), 1u);
  // The leave body must hold the quoted string secret-42 and the site number 42.
  EXPECT_NE(reqs[0].body.find("\"secret-42\""), std::string::npos) << reqs[0].body;
  EXPECT_NE(reqs[0].body.find("42"), std::string::npos);
  // A portal that answers leaves no "telling the portal" line in the log.
  EXPECT_FALSE(rig.log.has("telling the portal"));
  EXPECT_TRUE(storedIDs(rig).empty());
}

// A portal that does not answer holds the leave only for the leave's deadline.
TEST_F(JoinLeave, SlowPortalHoldsTheLeaveOnlyUntilItsDeadline) {
  rig.writeState({rig.member("Acme", 42)});
  EngineOptions o = rig.options();
  o.leaveTimeout = 200ms;
  rig.make(o);
  ASSERT_FALSE(rig.engine->Start());
  // The held leave request only ends when released; the engine gives up at its 200ms deadline, so
  // Leave takes at least that long and still succeeds.
  rig.portal.hold(TestPortal::kLeave);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rig.engine->Leave(Context::background(), "acme-42"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_TRUE(rig.log.has("[acme-42] telling the portal: "));
  EXPECT_TRUE(storedIDs(rig).empty());
  rig.portal.release(TestPortal::kLeave);
}

TEST_F(JoinLeave, LeaveOfAnUnknownMembership) {
  rig.writeState({rig.member("Acme", 42)});
  rig.start();
  // Lookup by ID is exact, so "ACME-42" does not match acme-42, unlike business matching at join.
  Error err = rig.engine->Leave(Context::background(), "ACME-42");
  EXPECT_EQ(err.message(), "this device isn't part of that business");
  EXPECT_EQ(storedIDs(rig), std::vector<std::string>{"acme-42"});
  EXPECT_TRUE(rig.engine->runnerFor("acme-42"));
  EXPECT_EQ(rig.portal.count(TestPortal::kLeave), 0u);
}

// With the login window showing, nobody's Desktop is touched.
TEST_F(JoinLeave, LeaveWithNobodyAtTheScreenKeepsShortcuts) {
  // No screen user is set, so the leave has no Desktop to clean and the shortcut stays.
  rig.writeState({rig.member("Acme", 42)});
  std::string home = joinPath(rig.dir, "home");
  std::string shortcut = joinPath(home, "Desktop/Main server - Acme Ltd.rdp");
  ASSERT_FALSE(mkdirAll(joinPath(home, "Desktop"), 0700));
  ASSERT_FALSE(writeFileAtomic(shortcut, "x", 0644));
  rig.start();
  EXPECT_FALSE(rig.engine->Leave(Context::background(), "acme-42"));
  EXPECT_TRUE(pathExists(shortcut));
  EXPECT_TRUE(storedIDs(rig).empty());
}

}  // namespace
}  // namespace tr::agent
