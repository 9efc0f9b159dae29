// The local API over real HTTP on a free loopback port, in front of a real
// engine with the in-process portal and network: the guard against other
// origins, the administrator check, every route's answers and refusals, and
// shutting down with requests still running.
#include <cctype>
#include <gtest/gtest.h>
#include <httplib.h>

#include "agent/api_client.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/strings.h"
#include "tests/agent/test_api.h"

namespace tr::agent {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Upper-cases byte by byte through unsigned char, since std::toupper is undefined for negative
// char values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A portal answer for business Acme, site 7, that the tests use as the expected membership
// "acme-7". Its AuthKey and AgentSecret are the secrets that status must not show.
joinResponse joinAnswer() {
  joinResponse r;
  r.SiteID = 7;
  r.SiteName = "Front desk";
  r.Role = "branch";
  r.Hostname = "front-desk";
  r.BusinessID = "Acme";
  r.BusinessName = "Acme Dental";
  r.LoginServer = "http://127.0.0.1:1";
  r.AuthKey = "tskey-once";
  r.AgentSecret = "agent-secret";
  r.config.ServerAddress = "100.64.0.1";
  return r;
}

class API : public ::testing::Test {
 protected:
  // Sends the X-Tessaroute header and a correct Host, so a request passes the origin guard and
  // only the route's own checks remain.
  RawResponse post(const std::string& path, const std::string& body, Headers extra = {}) {
    Headers h = {{"X-Tessaroute", "1"}, {"Content-Type", "application/json"}};
    h.insert(h.end(), extra.begin(), extra.end());
    return rawRequest(api.port, "POST", path, api.hostPort(), h, body);
  }
  RawResponse postAdmin(const std::string& path, const std::string& body) {
    return post(path, body, {{"Authorization", "Bearer " + api.token}});
  }
  // An error body is exactly one JSON object with "error", followed by a newline.
  void expectError(const RawResponse& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(r.body, json::dump(json::Writer{{"error", message}}) + "\n");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
  }

  APIRig api;
};

TEST_F(API, GuardAdmitsOnlyThisAPIsOwnLoopbackNames) {
  std::string p = std::to_string(api.port);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + p, 200},       {"localhost:" + p, 200},
      {"127.0.0.1", 403},            {"localhost", 403},
      {"[::1]:" + p, 403},           {"127.0.0.2:" + p, 403},
      {"127.0.0.1:1" + p, 403},      {"127.0.0.1:0" + p, 403},
      {"evil.example:" + p, 403},    {"LOCALHOST:" + p, 403},
      {"", 403},  // no Host header at all
  };
  for (const Case& c : cases) {
    RawResponse r = rawRequest(api.port, "GET", "/api/status", c.host);
    EXPECT_EQ(r.status, c.status) << "Host " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n") << "Host " << c.host;
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  // Two Host headers cannot both be checked: refused.
  RawResponse twice = rawExchange(api.port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                                "\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_NE(twice.status, 200);
}

// GET passes without the header; POST needs X-Tessaroute to be exactly "1", so "true" and "11" are
// refused.
TEST_F(API, OtherMethodsThanGetNeedTheHeader) {
  std::string host = api.hostPort();
  EXPECT_EQ(rawRequest(api.port, "GET", "/api/status", host).status, 200);
  for (const Headers& h : {Headers{}, Headers{{"X-Tessaroute", "true"}}, Headers{{"X-Tessaroute", "11"}}}) {
    RawResponse r = rawRequest(api.port, "POST", "/api/setup", host, h, "{}");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden\n");
  }
  // A cross-site form post with a foreign Host is refused before anything runs.
  RawResponse r = rawRequest(api.port, "POST", "/api/pause", "evil.example:" + std::to_string(api.port),
                             {{"X-Tessaroute", "1"}}, R"({"id":"x","paused":true})");
  EXPECT_EQ(r.status, 403);
  // HEAD is treated like the other non-GET methods: it needs the header as well.
  EXPECT_EQ(rawRequest(api.port, "HEAD", "/api/status", host).status, 403);
  EXPECT_EQ(rawRequest(api.port, "HEAD", "/api/status", host, {{"X-Tessaroute", "1"}}).status, 200);
}

TEST_F(API, GreetingNotFoundAndMethodNotAllowed) {
  RawResponse g = rawRequest(api.port, "GET", "/", api.hostPort());
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(g.body, "Tessaroute is running. Open the Tessaroute app to see this device's connections.\n");
  // The length pins the greeting byte for byte, newline included.
  EXPECT_EQ(g.body.size(), 81u);

  EXPECT_EQ(rawRequest(api.port, "GET", "/index.html", api.hostPort()).status, 404);
  // A trailing slash is a different path, hence 404, not a match for /api/status.
  EXPECT_EQ(rawRequest(api.port, "GET", "/api/status/", api.hostPort()).status, 404);
  EXPECT_EQ(post("/api/nothing", "{}").status, 404);
  EXPECT_EQ(rawRequest(api.port, "GET", "/api/join", api.hostPort()).status, 405);
  // A known path with the wrong method gives 405, and Allow lists GET and HEAD.
  RawResponse m = post("/api/status", "{}");
  EXPECT_EQ(m.status, 405);
  EXPECT_EQ(m.headers["allow"], "GET, HEAD");
}

TEST_F(API, StatusReportsTheAgentAndItsMemberships) {
  RawResponse empty = rawRequest(api.port, "GET", "/api/status", api.hostPort());
  // The empty status is compared as exact text, so the key order and the trailing newline are part
  // of what is expected.
  EXPECT_EQ(empty.body, R"({"version":"9.9.9","os":"macOS","deviceName":"test-mac","defaultPortal":")" +
                            api.rig.portal.url() + R"(","memberships":[]})" + "\n");
  EXPECT_EQ(empty.headers["content-type"], "application/json");
  EXPECT_EQ(empty.headers["cache-control"], "no-store");

  api.rig.portal.setJoinAnswer(joinAnswer());
  ASSERT_TRUE(api.rig.engine->Join(Context::background(), api.rig.portal.url(), "Acme", "1", "Mac").ok());
  statusResponse st;
  ASSERT_FALSE(apiCallInto("GET", "/api/status", "", nullptr, st));
  ASSERT_EQ(st.Memberships.size(), 1u);
  EXPECT_EQ(st.Memberships[0].ID, "acme-7");
  EXPECT_EQ(st.Memberships[0].BusinessName, "Acme Dental");
  // Secrets of the membership never leave the agent.
  RawResponse full = rawRequest(api.port, "GET", "/api/status", api.hostPort());
  EXPECT_EQ(full.body.find("agent-secret"), std::string::npos);
  EXPECT_EQ(full.body.find("tskey-once"), std::string::npos);
}

TEST_F(API, JoinAndLeaveNeedTheAdministratorToken) {
  std::string body = R"({"businessId":"Acme","code":"1"})";
  const char* kNeedAdmin = "Only an administrator of this device can do that.";
  // A missing token, a wrong token, the right token upper-cased, an extra space after "Bearer" and
  // the Basic scheme all get the same 401 message, so the comparison is exact and case-sensitive.
  expectError(post("/api/join", body), 401, kNeedAdmin);
  expectError(post("/api/join", body, {{"Authorization", "Bearer nope"}}), 401, kNeedAdmin);
  expectError(post("/api/join", body, {{"Authorization", "Bearer " + upper(api.token)}}), 401, kNeedAdmin);
  expectError(post("/api/join", body, {{"Authorization", "Bearer  " + api.token}}), 401, kNeedAdmin);
  expectError(post("/api/leave", R"({"id":"acme-7"})", {{"Authorization", "Basic " + api.token}}), 401, kNeedAdmin);
  // The token alone, without "Bearer ", passes the check.
  expectError(post("/api/join", R"({"businessId":"  ","code":"1"})", {{"Authorization", api.token}}), 400,
              "Enter the Business ID and the device code.");
  EXPECT_EQ(api.rig.portal.count(TestPortal::kJoin), 0u);
}

// With an empty configured token, no Authorization value is accepted, not even an empty one.
// tokenMatches accepts the token with or without "Bearer " in front, but only a full match.
TEST(APIToken, EmptyTokenRefusesEveryJoinAndLeave) {
  APIRig api("");
  for (const std::string& auth : {std::string(""), std::string("Bearer "), std::string("Bearer x")}) {
    Headers h = {{"X-Tessaroute", "1"}};
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    EXPECT_EQ(rawRequest(api.port, "POST", "/api/leave", api.hostPort(), h, R"({"id":"x"})").status, 401);
  }
  EXPECT_FALSE(tokenMatches("", ""));
  EXPECT_FALSE(tokenMatches("Bearer ", ""));
  EXPECT_TRUE(tokenMatches("Bearer abc", "abc"));
  EXPECT_TRUE(tokenMatches("abc", "abc"));
  EXPECT_FALSE(tokenMatches("Bearer abcd", "abc"));
}

TEST_F(API, JoinThroughThePortal) {
  api.rig.portal.setJoinAnswer(joinAnswer());
  // "Portal" and "BUSINESSID" still reach the engine, so body keys are matched without regard to
  // case; the code " 1 " with spaces is accepted too.
  RawResponse r = postAdmin("/api/join", R"({"Portal":")" + api.rig.portal.url() +
                                             R"(","BUSINESSID":"Acme","code":" 1 ","deviceName":"Ann's Mac"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  auto v = json::parse(r.body);
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(endsWith(r.body, "\n"));
  EXPECT_TRUE(startsWith(r.body, R"({"membership":{)"));
  EXPECT_TRUE(endsWith(r.body, R"(},"ok":true})" "\n"));
  MemberView view;
  ASSERT_FALSE(fromJSON((*v)["membership"], view));
  EXPECT_EQ(view.ID, "acme-7");
  // The values reach the engine as received.
  auto sent = api.rig.portal.requests(TestPortal::kJoin);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["deviceName"], "Ann's Mac");

  // The engine's refusal comes back with its own words.
  RawResponse again = postAdmin("/api/join", R"({"portal":")" + api.rig.portal.url() + R"(","businessId":"Acme","code":"2"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("already part of Acme Dental"), std::string::npos) << again.body;
}

TEST_F(API, JoinBodiesThatDoNotDecode) {
  // A device name of 16400 bytes makes the body larger than the 16384-byte limit.
  std::string big = R"({"businessId":"Acme","code":"1","deviceName":")" + std::string(16400, 'x') + R"("})";
  // An empty body, a cut-off object, an array, and fields of the wrong JSON type are all the same
  // plain "bad request".
  for (const std::string& body : {std::string(""), std::string("{"), std::string("[1]"), std::string(R"({"code":5})"),
                                  std::string(R"({"businessId":true})"), big}) {
    expectError(postAdmin("/api/join", body), 400, "bad request");
  }
  // The same oversized body in chunks is cut off just the same.
  std::string chunked = "POST /api/join HTTP/1.1\r\nHost: " + api.hostPort() +
                        "\r\nX-Tessaroute: 1\r\nAuthorization: Bearer " + api.token +
                        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char size[32];
  // The chunk size line is the body length in hex, followed by one chunk and then the closing
  // zero-size chunk.
  std::snprintf(size, sizeof size, "%zx\r\n", big.size());
  chunked += size + big + "\r\n0\r\n\r\n";
  expectError(rawExchange(api.port, chunked), 400, "bad request");
  // A body just under the limit is read.
  std::string fits = R"({"businessId":"  ","code":"1","deviceName":")";
  // The prefix, the padding and the closing quote and brace (2 bytes) add up to exactly 16384. The
  // blank business ID then gets the validation message, which shows the whole body was read.
  fits += std::string(16384 - fits.size() - 2, 'x') + R"("})";
  ASSERT_EQ(fits.size(), 16384u);
  expectError(postAdmin("/api/join", fits), 400, "Enter the Business ID and the device code.");
  EXPECT_EQ(api.rig.portal.count(TestPortal::kJoin), 0u);
}

TEST_F(API, EmptyPortalMeansTheDefaultPortal) {
  // The rig's default portal is its test portal.
  api.rig.portal.setJoinAnswer(joinAnswer());
  // An empty "portal" falls back to the engine's default, which in this rig is the test portal, so
  // exactly one join reaches it.
  RawResponse r = postAdmin("/api/join", R"({"businessId":"Acme","code":"1","portal":""})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(api.rig.portal.count(TestPortal::kJoin), 1u);
}

TEST_F(API, LeaveMatchesMemberNamesWithoutRegardToCase) {
  api.rig.portal.setJoinAnswer(joinAnswer());
  ASSERT_TRUE(api.rig.engine->Join(Context::background(), api.rig.portal.url(), "Acme", "1", "Mac").ok());
  // An unknown ID is refused with its own message, not the plain "bad request", and "id" and "ID"
  // give the same answer.
  RawResponse unknown1 = postAdmin("/api/leave", R"({"id":"nobody-1"})");
  RawResponse unknown2 = postAdmin("/api/leave", R"({"ID":"nobody-1"})");
  EXPECT_EQ(unknown1.status, 400);
  EXPECT_EQ(unknown1.body, unknown2.body);
  EXPECT_NE(unknown1.body, R"({"error":"bad request"})" "\n");

  // A missing, empty or non-string ID, a body that isn't JSON, and a 5000-character ID all get the
  // plain "bad request".
  for (const std::string& body : {std::string("{}"), std::string(R"({"id":""})"), std::string(R"({"id":1})"),
                                  std::string("nope"), R"({"id":")" + std::string(5000, 'a') + R"("})"}) {
    expectError(postAdmin("/api/leave", body), 400, "bad request");
  }

  RawResponse ok = postAdmin("/api/leave", R"({"ID":"acme-7"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_TRUE(api.rig.engine->Snapshot().empty());
}

TEST_F(API, PauseSwitchesOffAndAMissingMemberSwitchesOn) {
  api.rig.portal.setJoinAnswer(joinAnswer());
  ASSERT_TRUE(api.rig.engine->Join(Context::background(), api.rig.portal.url(), "Acme", "1", "Mac").ok());
  // Pause uses post, not postAdmin: it needs no administrator token.
  RawResponse off = post("/api/pause", R"({"id":"acme-7","paused":true})");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "{\"ok\":true}\n");
  ASSERT_TRUE(api.rig.view("acme-7").has_value());
  EXPECT_TRUE(api.rig.view("acme-7")->Paused);

  // Without "paused" the membership is switched back on, so a missing field counts as false.
  EXPECT_EQ(post("/api/pause", R"({"id":"acme-7"})").status, 200);
  EXPECT_FALSE(api.rig.view("acme-7")->Paused);

  // A missing ID or a non-boolean "paused" is malformed; an unknown ID is refused with its own
  // message.
  expectError(post("/api/pause", R"({"paused":true})"), 400, "bad request");
  expectError(post("/api/pause", R"({"id":"acme-7","paused":"yes"})"), 400, "bad request");
  RawResponse unknown = post("/api/pause", R"({"id":"nobody-1","paused":true})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body, "{\"error\":\"bad request\"}\n");
}

// Setup ignores its body: empty, broken, blank-ID and long bodies all get {"ok":true}.
TEST_F(API, SetupAnswersOKWhateverTheBody) {
  for (const std::string& body : {std::string(""), std::string("{oops"), std::string(R"({"id":""})"),
                                  std::string(R"({"id":"acme-7"})"), std::string(5000, ' ')}) {
    RawResponse r = post("/api/setup", body);
    EXPECT_EQ(r.status, 200) << body.substr(0, 20);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
  }
}

TEST(APIServe, ShutdownEndsRequestsThatOutliveTheGrace) {
  APIRig api;
  // The portal holds the join, so the request is still running when the shutdown starts.
  api.rig.portal.hold(TestPortal::kJoin);
  std::thread client([&] {
    json::Writer req{{"businessId", "Acme"}, {"code", "1"}, {"portal", api.rig.portal.url()}};
    Error err = apiCall("POST", "/api/join", api.token, &req, nullptr);
    EXPECT_TRUE(err);
  });
  ASSERT_TRUE(api.rig.portal.waitForRequests(TestPortal::kJoin, 1));
  auto begin = std::chrono::steady_clock::now();
  // The 200 ms grace runs out while the join is held; the server ends anyway, well under five
  // seconds, and reports kClosed.
  api.server->shutdown(200ms);
  api.serving.join();
  api.serving = std::thread([] {});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(api.served.is(kClosed)) << api.served.message();
  client.join();
  // The portal is released only after the client has returned, so the held join cannot finish in
  // time to count.
  api.rig.portal.release(TestPortal::kJoin);
  // Nothing listens any more.
  EXPECT_EQ(apiCall("GET", "/api/status", "", nullptr, nullptr).message(), kServiceNotRunning);
}

// An idle keep-alive connection must not hold the server for its 20 s grace: the shutdown has to
// end in under five seconds.
TEST(APIServe, IdleKeptAliveConnectionsDoNotHoldUpShutdown) {
  APIRig api;
  httplib::Client client("127.0.0.1", api.port);
  client.set_keep_alive(true);
  auto res = client.Get("/api/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto begin = std::chrono::steady_clock::now();
  api.server->shutdown(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

// The client gives up after one second while the portal still holds the join. The shutdown
// afterwards must be quick, and no membership may remain, so the join ended with its client.
TEST(APIServe, AJoinEndsWhenItsClientGoesAway) {
  APIRig api;
  api.rig.portal.setJoinAnswer(joinAnswer());
  api.rig.portal.hold(TestPortal::kJoin);
  std::thread client([&] {
    // The client gives up after one second.
    std::string body = R"({"businessId":"Acme","code":"1","portal":")" + api.rig.portal.url() + R"("})";
    HttpRequest req;
    req.method = "POST";
    req.url = "http://" + api.hostPort() + "/api/join";
    req.headers = {{"X-Tessaroute", "1"}, {"Authorization", "Bearer " + api.token}};
    req.body = body;
    req.timeout = 1s;
    EXPECT_FALSE(httpDo(Context::background(), req).ok());
  });
  ASSERT_TRUE(api.rig.portal.waitForRequests(TestPortal::kJoin, 1));
  client.join();
  // With its client gone the join has ended: the server has nothing left to
  // wait for, well within its grace.
  auto begin = std::chrono::steady_clock::now();
  api.server->shutdown(20s);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  api.rig.portal.release(TestPortal::kJoin);
  EXPECT_TRUE(api.rig.engine->Snapshot().empty());
}

// A shutdown before listening makes the later listenAndServe return kClosed at once.
TEST(APIServe, ShutdownBeforeListeningKeepsItFromListening) {
  EngineRig rig;
  rig.start();
  auto server = newAPIServer(*rig.engine, kTestToken);
  server->shutdown(1s);
  Error err = server->listenAndServe("127.0.0.1:0");
  EXPECT_TRUE(err.is(kClosed)) << err.message();
}

TEST(APIServe, ListeningFailures) {
  APIRig first;
  auto second = newAPIServer(*first.rig.engine, kTestToken);
  // The port is taken: no second agent shares it.
  Error taken = second->listenAndServe(first.hostPort());
  EXPECT_TRUE(taken);
  EXPECT_NE(taken.message().find(first.hostPort()), std::string::npos) << taken.message();
  // The API is for this device alone.
  auto third = newAPIServer(*first.rig.engine, kTestToken);
  // Listening on all interfaces is refused, and so is an address without a port.
  EXPECT_TRUE(third->listenAndServe("0.0.0.0:0"));
  auto fourth = newAPIServer(*first.rig.engine, kTestToken);
  EXPECT_TRUE(fourth->listenAndServe("127.0.0.1"));
}

}  // namespace
}  // namespace tr::agent
