/*
 * Drives the coordination server over HTTP. The tests cover one-time enrolment keys from the admin
 * route, node registration with addresses per network, long-polled maps, logout, restarts on the
 * same state directory and the on-disk state file. CoordinatorTest owns a temporary directory, a
 * fake clock and the server. Calling start again destroys the running server and builds a new one
 * on the same state, which is how restarts are tested. One test uses the Registry directly to
 * cancel many waiting map requests while the map changes.
 */
#include "testbed/coordinator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "common/fs.h"
#include "tests/testbed/test_util.h"

namespace tr::testbed {
namespace {

using namespace std::chrono_literals;

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // mapWait bounds how long a map request on the node's current version waits for a change. The
  // fake clock lets key expiry move forward without real waiting. The old server is reset before
  // the new one loads the same state directory.
  void start(std::chrono::milliseconds mapWait = 25s, std::string secret = "s3cret") {
    coord.reset();
    CoordinatorOptions o;
    o.stateDir = dir.path + "/state";
    o.adminSecret = std::move(secret);
    o.mapWait = mapWait;
    o.clock = &clock;
    coord = std::make_unique<Coordinator>(o);
    // start returns an Error that is empty on success. Port 0 picks a free port, which url() then
    // reports.
    ASSERT_FALSE(coord->start("127.0.0.1", 0));
  }

  std::string url(const std::string& path) { return coord->url() + path; }

  // Issues a one-time enrolment key for the network using the admin secret; an empty string comes
  // back if the answer lacks authKey.
  std::string key(const std::string& network) {
    Answer a = post(url("/privnet/v1/admin/keys"), {{"network", network}}, "s3cret");
    EXPECT_EQ(a.status, 200) << a.text;
    std::string k;
    (void)json::get(a.body, "authKey", k);
    return k;
  }
  // node picks which test key is registered, so the same node number always means the same public
  // key.
  Answer enrol(const std::string& k, int node, const std::string& host = "host") {
    return post(url("/privnet/v1/register"), {{"authKey", k}, {"publicKey", testKey(node)}, {"hostname", host}});
  }
  Answer map(const std::string& token, int64_t version) {
    return post(url("/privnet/v1/map"), {{"token", token}, {"version", version}});
  }
  static std::string str(const json::Value& v, const char* k) {
    std::string s;
    (void)json::get(v, k, s);
    return s;
  }
  static int64_t num(const json::Value& v, const char* k) {
    int64_t n = 0;
    (void)json::get(v, k, n);
    return n;
  }

  TempDir dir;
  FakeClock clock;
  std::unique_ptr<Coordinator> coord;
};

TEST_F(CoordinatorTest, RegisterMapAndLogOut) {
  Answer a = enrol(key("acme"), 1, "head-office");
  ASSERT_EQ(a.status, 200) << a.text;
  std::string tokenA = str(a.body, "token");
  // The first node of a network gets the first address of the IPv4 range and an IPv6 address under
  // an fd prefix.
  EXPECT_EQ(str(a.body, "ipv4"), "100.64.0.1");
  EXPECT_TRUE(str(a.body, "ipv6").starts_with("fd")) << a.text;

  Answer m = map(tokenA, 0);  // a version the node has not seen: answered at once
  ASSERT_EQ(m.status, 200) << m.text;
  int64_t v = num(m.body, "version");
  EXPECT_EQ(str(m.body["self"], "publicKey"), testKey(1));
  EXPECT_EQ(str(m.body["self"], "hostname"), "head-office");
  EXPECT_TRUE(m.body["peers"].empty());

  // A long poll on the current version wakes when a peer joins.
  auto poll = std::async(std::launch::async, [&] { return map(tokenA, v); });
  // The 100 ms timeout shows the request is parked rather than answered.
  ASSERT_EQ(poll.wait_for(100ms), std::future_status::timeout);
  Answer b = enrol(key("acme"), 2, "branch");
  ASSERT_EQ(b.status, 200) << b.text;
  ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);
  Answer woke = poll.get();
  EXPECT_GT(num(woke.body, "version"), v);
  ASSERT_EQ(woke.body["peers"].size(), 1u) << woke.text;
  const json::Value& peer = woke.body["peers"][0];
  EXPECT_EQ(str(peer, "publicKey"), testKey(2));
  EXPECT_EQ(str(peer, "ipv4"), "100.64.0.2");
  // A freshly enrolled peer is listed as offline.
  EXPECT_FALSE(peer["online"].get<bool>());

  Answer out = post(url("/privnet/v1/logout"), {{"token", tokenA}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.text, "{}\n");
  // After logout the token is unknown to both map and logout, and each answers 401.
  for (const Answer& after : {map(tokenA, 0), post(url("/privnet/v1/logout"), {{"token", tokenA}})}) {
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.error(), "node not registered");
  }
  Answer left = map(str(b.body, "token"), 0);
  EXPECT_TRUE(left.body["peers"].empty()) << left.text;
}

TEST_F(CoordinatorTest, MapAnswersUnchangedAfterTheWait) {
  // A short wait makes the unchanged answer arrive after about 150 ms instead of 25 s.
  start(150ms);
  std::string token = str(enrol(key("acme"), 1).body, "token");
  int64_t v = num(map(token, 0).body, "version");
  auto t0 = std::chrono::steady_clock::now();
  Answer m = map(token, v);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(num(m.body, "version"), v);
}

// Ending the requests (a stop of the server) while many map requests wait
// and the map changes under them: the cancel, whose wake-ups take the
// registry's lock, always returns.
TEST(Registry, CancelEndsWaitingMapRequests) {
  TempDir dir;
  Registry reg(Registry::Options{.stateDir = dir.path});
  ASSERT_FALSE(reg.load());
  std::vector<std::string> tokens;
  for (int i = 0; i < 26; i++) {  // as many as there are distinct test keys
    auto k = reg.issueKey("acme");
    ASSERT_TRUE(k.ok());
    auto e = reg.enrol(*k, testKey(i), "n");
    ASSERT_TRUE(e.ok());
    tokens.push_back(e->token);
  }
  // Forty rounds repeat the race between change and cancel. The online flag alternates between
  // true and false so that every round changes the map.
  for (int round = 0; round < 40; round++) {
    Context server = Context::withCancel(Context::background());
    // Version -1 with no wait returns the current map at once; its version is what each waiter
    // then passes.
    int64_t v = reg.map(server, tokens[0], -1, 0ms)->version;
    std::vector<std::thread> waits;
    // Each waiter captures its token by copy. Their 25 s wait outlasts the 20 s bound below, so
    // only the change or the cancel can end them in time.
    for (const std::string& t : tokens) waits.emplace_back([&, t] { (void)reg.map(server, t, v, 25s); });
    // The map changes (waking every request) just as the server stops.
    std::thread change([&] { (void)reg.setOnline(NodeRef{"acme", testKey(0)}, round % 2 == 0); });
    // The cancel runs as its own task, so a hang shows up as a wait_for timeout instead of a stuck
    // test.
    auto stopped = std::async(std::launch::async, [&] { server.cancel(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the cancel hangs in round " << round;
    change.join();
    for (auto& w : waits) w.join();
  }
}

TEST_F(CoordinatorTest, AStoppedServerRefusesConnections) {
  std::string host;
  int port = 0;
  // substr(7) drops the seven-character scheme prefix of the url so that host and port can be
  // split.
  ASSERT_FALSE(splitHostPort(coord->url().substr(7), host, port));
  coord->stop();
  auto c = dialTCP(Context::withTimeout(Context::background(), 2s), host, port);
  ASSERT_FALSE(c.ok());
  // The listening socket must be gone, so the dial is refused rather than timing out after 2 s.
  EXPECT_TRUE(c.error().is(kRefused)) << c.error().message();
}

TEST_F(CoordinatorTest, OneTimeKeysAreSpentOnceAndExpire) {
  std::string spent = key("acme");
  ASSERT_EQ(enrol(spent, 1).status, 200);
  std::string old = key("acme");
  // Eight days is past the default validity of a week, so old expires. spent is just as old but
  // still answers 409, so being used is reported before being expired.
  clock.advance(std::chrono::hours(24 * 8));  // past the default week
  struct Case {
    const char* name;
    std::string key;
    int status;
    const char* error;
  } cases[] = {
      {"spent", spent, 409, "key already used"},
      {"unknown", "0123456789abcdef0123456789abcdef", 401, "invalid key"},
      {"empty", "", 401, "invalid key"},
      {"expired", old, 401, "invalid key"},
  };
  for (const Case& c : cases) {
    Answer a = enrol(c.key, 2);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.error(), c.error) << c.name;
  }
  // A fresh key is used so that the 400 comes from the short public key, not from the key.
  Answer bad = post(url("/privnet/v1/register"), {{"authKey", key("acme")}, {"publicKey", "short"}});
  EXPECT_EQ(bad.status, 400);
  // authKey is sent as a number instead of a string.
  EXPECT_EQ(post(url("/privnet/v1/register"), {{"authKey", 7}}).status, 400);  // wrong type
  EXPECT_EQ(call("POST", url("/privnet/v1/register"), "not json").status, 400);
}

// A node that ended before it could keep its token asks again with the same
// key and key pair; once it has used a token the key is spent for good.
TEST_F(CoordinatorTest, ALostRegistrationAnswerIsAskedForAgain) {
  std::string k = key("acme");
  Answer lost = enrol(k, 1);
  ASSERT_EQ(lost.status, 200);
  // The key stays bound to node 1's public key; a different key pair is refused as if the key were
  // spent.
  EXPECT_EQ(enrol(k, 2).status, 409);  // another node: spent
  Answer again = enrol(k, 1);
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_EQ(str(again.body, "ipv4"), str(lost.body, "ipv4"));
  // Asking again issues a new token and voids the earlier one.
  EXPECT_EQ(map(str(lost.body, "token"), 0).status, 401);  // only the newest token counts
  EXPECT_EQ(map(str(again.body, "token"), 0).status, 200);
  // The map call with the new token spent the key for good, so even node 1 is now refused.
  EXPECT_EQ(enrol(k, 1).status, 409);

  // The same across a restart of the server.
  std::string k2 = key("acme");
  ASSERT_EQ(enrol(k2, 3).status, 200);
  // The first restart shows that an unused token is remembered on disk, so node 3 may still ask
  // again. Using that token on map spends the key, and the second restart keeps that too.
  start();
  Answer afterRestart = enrol(k2, 3);
  ASSERT_EQ(afterRestart.status, 200) << afterRestart.text;
  EXPECT_EQ(map(str(afterRestart.body, "token"), 0).status, 200);
  start();
  EXPECT_EQ(enrol(k2, 3).status, 409);
}

TEST_F(CoordinatorTest, AdminRouteNeedsTheSecret) {
  EXPECT_EQ(post(url("/privnet/v1/admin/keys"), {{"network", "acme"}}).status, 401);
  Answer wrong = post(url("/privnet/v1/admin/keys"), {{"network", "acme"}}, "s3cret-not");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.error(), "invalid admin secret");
  // A network name containing a space and a slash is refused as malformed.
  EXPECT_EQ(post(url("/privnet/v1/admin/keys"), {{"network", "a b/c"}}, "s3cret").status, 400);
  // With an empty admin secret configured, the admin route answers 403 even to a request carrying
  // an empty secret.
  start(25s, "");
  EXPECT_EQ(post(url("/privnet/v1/admin/keys"), {{"network", "acme"}}, "").status, 403);
}

TEST_F(CoordinatorTest, NetworksAreKeptApart) {
  Answer a = enrol(key("acme"), 1);
  Answer b = enrol(key("bolt"), 2);
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  // Each network has its own address space: the same IPv4 address, another /48.
  EXPECT_EQ(str(a.body, "ipv4"), str(b.body, "ipv4"));
  // The first 14 characters of the IPv6 text are compared as the network part of the address, and
  // they must differ between networks.
  EXPECT_NE(str(a.body, "ipv6").substr(0, 14), str(b.body, "ipv6").substr(0, 14));
  EXPECT_TRUE(map(str(a.body, "token"), 0).body["peers"].empty());
  EXPECT_TRUE(map(str(b.body, "token"), 0).body["peers"].empty());
}

TEST_F(CoordinatorTest, StateSurvivesARestart) {
  std::string spent = key("acme"), unused = key("acme");
  Answer a = enrol(spent, 1);
  Answer b = enrol(key("acme"), 2);
  std::string tokenA = str(a.body, "token");
  int64_t seen = num(map(tokenA, 0).body, "version");

  start();
  Answer m = map(tokenA, seen);  // a restarted server's map is news: answered at once
  ASSERT_EQ(m.status, 200) << m.text;
  EXPECT_NE(num(m.body, "version"), seen);
  EXPECT_EQ(str(m.body["self"], "ipv4"), str(a.body, "ipv4"));
  ASSERT_EQ(m.body["peers"].size(), 1u);
  EXPECT_EQ(enrol(spent, 3).status, 409);
  Answer c = enrol(unused, 3);
  EXPECT_EQ(c.status, 200);
  // Nodes 1 and 2 hold the first two addresses, so the next node gets 100.64.0.3.
  EXPECT_EQ(str(c.body, "ipv4"), "100.64.0.3");

  // Enrolling a known public key again keeps its addresses and ends the old token.
  Answer again = enrol(key("acme"), 1);
  EXPECT_EQ(str(again.body, "ipv4"), str(a.body, "ipv4"));
  EXPECT_EQ(map(tokenA, 0).status, 401);
  EXPECT_EQ(map(str(again.body, "token"), 0).status, 200);

  // Secrets are kept only as digests, in a private file.
  std::string file = dir.path + "/state/coordinator.json";
  // No token or key may appear in the file as plain text, and only the owner may read or write the
  // file.
  auto text = readFile(file);
  ASSERT_TRUE(text.ok());
  for (const std::string& secret : {tokenA, str(again.body, "token"), spent, unused})
    EXPECT_EQ(text->find(secret), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tr::testbed
