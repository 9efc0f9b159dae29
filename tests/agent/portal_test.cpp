// The portal protocol against a real HTTP portal on 127.0.0.1: the bodies,
// the headers, the portal's refusals in its own words, and bad answers.
#include <gtest/gtest.h>

#include "agent/portal.h"
#include "common/version.h"
#include "tests/agent/test_portal.h"

namespace tr::agent {
namespace {

using namespace std::chrono_literals;

joinRequest sampleJoin() {
  joinRequest r;
  r.BusinessID = "acme";
  r.Code = "ABCD-1234";
  r.DeviceName = "Front desk Mac";
  r.Version = "0.2.1";
  return r;
}

joinResponse completeAnswer() {
  joinResponse a;
  a.SiteID = 42;
  a.SiteName = "Front desk";
  a.Role = "branch";
  a.Hostname = "acme-front";
  a.BusinessID = "Acme";
  a.BusinessName = "Acme Dental";
  a.LoginServer = "https://login.example";
  a.AuthKey = "tskey-1";
  a.AgentSecret = "s3cret";
  a.config.Ports = List<int64_t>({3389});
  return a;
}

// The base URL carries three trailing slashes, so this checks that joinPortal trims them and joins
// the API path with a single slash.
TEST(Portal, JoinSendsItsBodyAndHeadersToOneSlashedPath) {
  TestPortal p;
  p.setJoinAnswer(completeAnswer());
  auto r = joinPortal(Context::background(), p.url() + "///", sampleJoin());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->SiteID, 42);
  EXPECT_EQ(r->AuthKey, "tskey-1");
  EXPECT_EQ(r->config.Ports, List<int64_t>({3389}));

  auto reqs = p.requests(TestPortal::kJoin);
  ASSERT_EQ(reqs.size(), 1u);
  // The keys come out in alphabetical order, and the body has an "os" field although sampleJoin
  // never sets one, so the join code fills it in itself.
  EXPECT_EQ(reqs[0].body,
            R"({"businessId":"acme","code":"ABCD-1234","deviceName":"Front desk Mac","os":"darwin","version":"0.2.1"})");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  // The user agent is the fixed product word and kVersion joined by a slash.
  EXPECT_EQ(reqs[0].headers["user-agent"], std::string("TessarouteAgent/") + kVersion);
  EXPECT_EQ(p.count(""), 1u);  // nothing went to a "//api" path
}

// The base path stays in front of the API path, giving "/tenant/api/agent/...", which the test
// portal does not serve.
TEST(Portal, PortalAddressKeepsItsOwnPath) {
  TestPortal p;
  // The portal serves only /api/agent/...; a base path ends up before it.
  auto r = sendHeartbeat(Context::background(), p.url() + "/tenant/", heartbeatRequest{});
  ASSERT_FALSE(r.ok());
  // The 404 answer has no error field to quote, so the generic message names only the status.
  EXPECT_EQ(r.error().message(), "portal answered 404");
  EXPECT_TRUE(isPortalError(r.error(), 404));
}

// Only a non-empty string in an "error" field replaces the generic "portal answered N". An empty
// body, an empty or non-string error, or an HTML page all fall back to the status.
TEST(Portal, RefusalsCarryThePortalsWords) {
  struct {
    PortalAnswer answer;
    std::string want;
  } cases[] = {
      {{403, R"({"error": "That code has expired. Ask for a new one."})"}, "That code has expired. Ask for a new one."},
      {{403, ""}, "portal answered 403"},
      {{403, R"({"error": ""})"}, "portal answered 403"},
      {{500, "<html>oops</html>"}, "portal answered 500"},
      {{409, R"({"Error": "already joined"})"}, "already joined"},  // names match without regard to case
      {{400, R"({"error": 12})"}, "portal answered 400"},
      {{302, ""}, "portal answered 302"},  // a redirect without a target is a refusal
  };
  for (auto& c : cases) {
    TestPortal p;
    p.queue(TestPortal::kJoin, c.answer);
    auto r = joinPortal(Context::background(), p.url(), sampleJoin());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    // isPortalError compares the status exactly: each case matches its own status and never 410.
    EXPECT_TRUE(isPortalError(r.error(), c.answer.status));
    EXPECT_FALSE(isPortalError(r.error(), 410));
  }
}

// The lambda serializes a complete answer after one change, so each case differs from a valid
// answer in a single field.
TEST(Portal, JoinAnswersMustBeCompleteAndWellFormed) {
  auto without = [](auto change) {
    joinResponse a = completeAnswer();
    change(a);
    return json::dump(toJSON(a));
  };
  struct {
    std::string body;
    std::string want;
  } cases[] = {
      {without([](joinResponse& a) { a.AuthKey.clear(); }), "the portal's answer was incomplete"},
      {without([](joinResponse& a) { a.SiteID = 0; }), "the portal's answer was incomplete"},
      {without([](joinResponse& a) { a.LoginServer.clear(); }), "the portal's answer was incomplete"},
      {"", "unexpected end of JSON input"},
      {R"({"siteId": "42"})", "json: cannot read string into siteId of type integer"},
      {R"({"config": []})", "json: cannot read array into config of type record"},
  };
  for (auto& c : cases) {
    TestPortal p;
    p.queue(TestPortal::kJoin, {200, c.body});
    auto r = joinPortal(Context::background(), p.url(), sampleJoin());
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Only the "invalid JSON" part of this decoder message is fixed, so it is checked as a
  // substring.
  TestPortal p;
  p.queue(TestPortal::kJoin, {200, "not json"});
  auto r = joinPortal(Context::background(), p.url(), sampleJoin());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("invalid JSON"), std::string::npos) << r.error().message();
}

// The wrapper around the padding adds 26 characters, so 1,048,586 x's give a 1,048,612-byte body.
// Cutting it at 1,048,576 bytes leaves an unterminated string.
TEST(Portal, AnswersAreReadUpToOneMebibyte) {
  TestPortal p;
  // A valid answer padded past 1 MiB is cut before decoding and fails.
  std::string big = R"({"left": false, "pad": ")" + std::string((1 << 20) + 10, 'x') + "\"}";
  p.queue(TestPortal::kHeartbeat, {200, big});
  auto r = sendHeartbeat(Context::background(), p.url(), heartbeatRequest{});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("invalid JSON"), std::string::npos) << r.error().message();

  // Just under the limit it is read whole.
  std::string fits = R"({"left": true, "pad": ")" + std::string((1 << 20) - 64, 'x') + "\"}";
  p.queue(TestPortal::kHeartbeat, {200, fits});
  auto ok = sendHeartbeat(Context::background(), p.url(), heartbeatRequest{});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(ok->Left);
}

TEST(Portal, SlowOrMissingPortalsCannotBeReached) {
  TestPortal p;
  // The request limit is process-wide, so it is set back to 20s right after the call and before
  // any assertion can end the test early.
  setPortalRequestLimit(300ms);
  p.queue(TestPortal::kHeartbeat, {200, "{}", 5s});
  auto start = std::chrono::steady_clock::now();
  auto r = sendHeartbeat(Context::background(), p.url(), heartbeatRequest{});
  setPortalRequestLimit(20s);
  // The answer is delayed 5s, so finishing under 4s shows the 300ms limit ended the request rather
  // than the answer arriving.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("can't reach the portal: ", 0), 0u) << r.error().message();

  // The caller's deadline ends a request sooner.
  p.queue(TestPortal::kLeave, {200, "{}", 5s});
  // The 200ms context deadline is shorter than the 5s delay. The error keeps the reach prefix and
  // is also tagged kDeadline.
  Error err = leavePortal(Context::withTimeout(Context::background(), 200ms), p.url(), 1, "s");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("can't reach the portal: ", 0), 0u) << err.message();
  EXPECT_TRUE(err.is(kDeadline));

  // Port 1 on loopback is expected to have no listener, so the connection failure is reported with
  // the same prefix.
  Error refused = leavePortal(Context::background(), "http://127.0.0.1:1", 1, "s");
  EXPECT_EQ(refused.message().rfind("can't reach the portal: ", 0), 0u) << refused.message();

  // A space in the host makes URL parsing fail before any connection is tried. That error starts
  // with "parse " instead of the reach prefix.
  Error malformed = leavePortal(Context::background(), "http://exa mple.com", 1, "s");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed.message().rfind("parse ", 0), 0u) << malformed.message();
}

TEST(Portal, RedirectsAreFollowedButNotForever) {
  TestPortal a, b;
  b.setJoinAnswer(completeAnswer());
  a.queue(TestPortal::kJoin, {307, "", 0ms, {{"Location", b.url() + TestPortal::kJoin}}});
  auto r = joinPortal(Context::background(), a.url(), sampleJoin());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(b.count(TestPortal::kJoin), 1u);
  EXPECT_EQ(b.requests(TestPortal::kJoin)[0].body, a.requests(TestPortal::kJoin)[0].body);

  // The redirect points back to its own path, so the client keeps following it until its redirect
  // limit ends it as unreachable.
  a.handle(TestPortal::kHeartbeat,
           [&](const PortalRequest&) { return PortalAnswer{307, "", 0ms, {{"Location", TestPortal::kHeartbeat}}}; });
  auto loop = sendHeartbeat(Context::background(), a.url(), heartbeatRequest{});
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message().rfind("can't reach the portal: ", 0), 0u) << loop.error().message();
}

TEST(Portal, LeaveBodyListsTheSecretFirstAndIgnoresTheAnswer) {
  TestPortal p;
  // A 200 answer that is not JSON still counts as success, because leavePortal does not read the
  // body of a successful answer.
  p.queue(TestPortal::kLeave, {200, "not json at all"});
  EXPECT_FALSE(leavePortal(Context::background(), p.url(), 42, "s3<cr>et"));
  auto reqs = p.requests(TestPortal::kLeave);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"secret":"s3\u003ccr\u003eet","siteId":42})");

  // The error text of a non-success answer is still used, just as with join.
  p.queue(TestPortal::kLeave, {410, R"({"error": "gone"})"});
  Error err = leavePortal(Context::background(), p.url(), 42, "s");
  EXPECT_EQ(err.message(), "gone");
  EXPECT_TRUE(isPortalError(err, 410));
}

TEST(Portal, HeartbeatBodyOmitsWhatIsAbsent) {
  TestPortal p;
  heartbeatRequest req;
  req.SiteID = 7;
  req.Secret = "s";
  req.Version = "0.2.1";
  ASSERT_TRUE(sendHeartbeat(Context::background(), p.url(), req).ok());
  req.IP = "100.64.0.7";
  req.Online = true;
  req.ServerReachable = false;
  req.Checks = List<Check>({Check{"Setup", false, "a main server must be a Windows PC"}, Check{"Disk", true, ""}});
  ASSERT_TRUE(sendHeartbeat(Context::background(), p.url(), req).ok());
  auto reqs = p.requests(TestPortal::kHeartbeat);
  ASSERT_EQ(reqs.size(), 2u);
  // The ip, online and paused fields are sent even when empty or false. serverReachable and checks
  // appear only once they are set.
  EXPECT_EQ(reqs[0].body, R"({"siteId":7,"secret":"s","ip":"","version":"0.2.1","os":"darwin","online":false,"paused":false})");
  EXPECT_EQ(reqs[1].body,
            R"({"siteId":7,"secret":"s","ip":"100.64.0.7","version":"0.2.1","os":"darwin","online":true,"paused":false,)"
            R"("serverReachable":false,"checks":[{"name":"Setup","ok":false,"info":"a main server must be a Windows PC"},)"
            R"({"name":"Disk","ok":true}]})");
}

TEST(Portal, HeartbeatAnswerIsReadLeniently) {
  TestPortal p;
  // "LEFT" matches "left" regardless of case, the unknown "x" is skipped, and a null machines list
  // stays null rather than becoming empty.
  p.queue(TestPortal::kHeartbeat, {200, R"({"LEFT": true, "config": {"ports": [3389], "machines": null}, "x": {}})"});
  auto r = sendHeartbeat(Context::background(), p.url(), heartbeatRequest{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Left);
  EXPECT_EQ(r->config.Ports, List<int64_t>({3389}));
  EXPECT_TRUE(r->config.Machines.isNull());

  // A value of the wrong type for a known key still fails the whole answer.
  p.queue(TestPortal::kHeartbeat, {200, R"({"left": "yes"})"});
  EXPECT_FALSE(sendHeartbeat(Context::background(), p.url(), heartbeatRequest{}).ok());
}

}  // namespace
}  // namespace tr::agent
