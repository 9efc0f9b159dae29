/*
 * Tests the service status records and ServiceClient against a FakeAgent. decodeJSON fills a
 * ServiceStatus from the agent's body and toJSON writes it back. Comparing the dumped text
 * therefore checks which keys survive, their order and their defaults. The ServiceClient tests
 * check the marker header and content type on every request, how error bodies become messages, and
 * that garbage, oversized and held answers fail within the client's limits.
 */
#include "desktop/service.h"

#include <gtest/gtest.h>

#include "tests/desktop/test_servers.h"

namespace tr::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::agentMembership;
using testing::agentStatus;

// agentStatus adds uptime and agentMembership adds slot and backupPaths. None of them appears in
// the dump, and the machine's lastSeen is dropped as well, while the check list is kept.
TEST(ServiceRecords, StatusBodyKeepsOnlyTheCopiesKeysInOrder) {
  std::string body = agentStatus("0.2.1", {agentMembership({{"config.machines", R"([{"name":"PC","role":"server","online":true,"ip":"100.64.0.1","os":"windows","joined":true,"paused":false,"you":false,"lastSeen":"x"}])"},
                                                            {"status.checks", R"([{"name":"RDP","ok":false,"info":"closed"}])"}})});
  ServiceStatus st;
  // decodeJSON returns an Error, so false means the body decoded.
  ASSERT_FALSE(decodeJSON(body, st));
  EXPECT_EQ(json::dump(toJSON(st)),
            R"({"version":"0.2.1","os":"macOS","deviceName":"Front-Desk.local","defaultPortal":"https://portal.example",)"
            R"("memberships":[{"id":"ACME-1","businessId":"ACME","businessName":"Acme Dental","siteName":"Mac branch",)"
            R"("role":"branch","hostname":"tessaroute-mac-branch","portalUrl":"https://portal.example",)"
            R"("joinedAt":"2025-03-07T09:05:02.5Z","config":{"ports":[3389],"serverAddress":"100.64.0.1",)"
            R"("serverName":"Front office PC","serverOnline":true,"machines":[{"name":"PC","role":"server","online":true,)"
            R"("ip":"100.64.0.1","os":"windows","joined":true,"paused":false,"you":false}]},"localHost":"127.0.0.1",)"
            R"("rdpAddress":"127.0.0.1:13389","paused":false,"status":{"phase":"online","ip":"100.64.0.7",)"
            R"("serverReachable":true,"lastHeartbeat":"2025-03-07T10:05:02.123+01:00",)"
            R"("checks":[{"name":"RDP","ok":false,"info":"closed"}],"setupRunning":false}}]})");
}

TEST(ServiceRecords, LenientDecodingAndLeftOutRules) {
  // Keys in another letter case, null and missing lists, a main server
  // without local addresses, a status without a probe result.
  std::string body = R"({"VERSION":"0.2.0","Memberships":[{"ID":"A-2","role":"server",
      "config":{"ports":null},"status":{"phase":"starting","message":"Stopped","forwards":[],"checks":null}}]})";
  ServiceStatus st;
  ASSERT_FALSE(decodeJSON(body, st));
  ASSERT_EQ(st.Memberships.size(), 1u);
  EXPECT_EQ(st.Version, "0.2.0");
  // Missing strings come out empty, the zero time prints in full, and a null ports list stays
  // null. The server's missing localHost and rdpAddress are left out, and so are the empty
  // forwards, the null checks and the absent ip and reachability.
  EXPECT_EQ(json::dump(toJSON(st.Memberships[0])),
            R"({"id":"A-2","businessId":"","businessName":"","siteName":"","role":"server","hostname":"",)"
            R"("portalUrl":"","joinedAt":"0001-01-01T00:00:00Z","config":{"ports":null,"serverAddress":"",)"
            R"("serverName":"","serverOnline":false,"machines":null},"paused":false,"status":{"phase":"starting",)"
            R"("message":"Stopped","lastHeartbeat":"0001-01-01T00:00:00Z","setupRunning":false}})");

  ServiceStatus empty;
  ASSERT_FALSE(decodeJSON(R"({"memberships":[]})", empty));
  // An empty memberships list stays an empty array rather than becoming null.
  EXPECT_NE(json::dump(toJSON(empty)).find(R"("memberships":[])"), std::string::npos);

  ServiceStatus bad;
  // A wrong-typed field and a top-level array both fail to decode.
  EXPECT_TRUE(decodeJSON(R"({"memberships":[{"paused":"yes"}]})", bad));
  EXPECT_TRUE(decodeJSON(R"([1,2])", bad));
}

TEST(ServiceClient, SendsTheMarkerOnEveryRequestAndDecodesTheStatus) {
  FakeAgent agent;
  agent.setStatus(200, agentStatus("0.2.1", {agentMembership()}));
  ServiceClient client(agent.base());
  auto st = client.fetchServiceStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(st->Memberships.size(), 1u);
  EXPECT_EQ(st->Memberships[0].RDPAddress, "127.0.0.1:13389");

  json::Writer body = json::Writer::object();
  body["id"] = "ACME-1";
  ASSERT_FALSE(client.serviceRequest("POST", "/api/setup", body));
  auto seen = agent.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Both the GET for the status and the POST carry marker 1 and a JSON content type; the GET has
  // an empty body.
  for (auto& r : seen) {
    EXPECT_EQ(r.marker, "1");
    EXPECT_EQ(r.contentType, "application/json");
  }
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].body, R"({"id":"ACME-1"})");
}

TEST(ServiceClient, ErrorTexts) {
  FakeAgent agent;
  ServiceClient client(agent.base());
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {400, "{\"error\":\"that business isn't on this device\"}\n", "that business isn't on this device"},
      {500, "", "the service answered 500"},
      {403, "forbidden\n", "the service answered 403"},
      {400, "{\"error\":\"\"}", "the service answered 400"},
      {404, "{\"error\":42}", "the service answered 404"},
  };
  for (const Case& c : cases) {
    agent.setAnswer("/api/pause", c.status, c.body);
    Error err = client.serviceRequest("POST", "/api/pause", std::nullopt);
    EXPECT_EQ(err.message(), c.want) << c.status << " " << c.body;
  }

  // Nothing listens on port 1, so the refused connection maps to kServiceNotRunning.
  Error down = ServiceClient("http://127.0.0.1:1").serviceRequest("GET", "/api/status", std::nullopt);
  EXPECT_EQ(down.message(), kServiceNotRunning);
}

TEST(ServiceClient, GarbageHugeAndSlowAnswersFailWithinTheLimits) {
  FakeAgent agent;
  // The 300ms limit keeps the held request below short.
  ServiceClient client(agent.base(), 300ms);

  agent.setStatus(200, "<html>not json</html>");
  EXPECT_FALSE(client.fetchServiceStatus().ok());

  // Longer than the cap: cut, and the cut text doesn't decode.
  std::string huge = R"({"version":"0.2.1","deviceName":")" + std::string(5 << 20, 'x') + "\"}";
  agent.setStatus(200, huge);
  // A roomy limit, so a loaded machine can't turn the cut into a time-out.
  auto big = ServiceClient(agent.base(), 60s).fetchServiceStatus();
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message(), kServiceNotRunning);

  agent.hold();
  auto start = std::chrono::steady_clock::now();
  // The held answer never comes, so the client times out after 300ms and reports not running; 30s
  // is a loose upper bound.
  auto slow = client.fetchServiceStatus();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the answer is held for good
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), kServiceNotRunning);
}

}  // namespace
}  // namespace tr::desktop
