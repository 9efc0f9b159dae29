#include "testbed/relay.h"

#include <gtest/gtest.h>

#include <future>
#include <random>

#include "common/strings.h"
#include "testbed/coordinator.h"
#include "tests/testbed/test_util.h"

namespace tr::testbed {
namespace {

using namespace std::chrono_literals;

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoordinatorOptions o;
    o.stateDir = dir.path;
    o.adminSecret = "s3cret";
    o.relayAcceptTimeout = 300ms;
    coord = std::make_unique<Coordinator>(o);
    ASSERT_FALSE(coord->start("127.0.0.1", 0));
    // Nodes 1 to 3 in one network, node 4 in another.
    for (int n = 1; n <= 4; ++n) {
      std::string network = n == 4 ? "bolt" : "acme";
      Answer k = post(coord->url() + "/privnet/v1/admin/keys", {{"network", network}}, "s3cret");
      Answer r = post(coord->url() + "/privnet/v1/register",
                      {{"authKey", k.body["authKey"]}, {"publicKey", testKey(n)}, {"hostname", "n"}});
      ASSERT_EQ(r.status, 200) << r.text;
      tokens[n] = r.body["token"].get<std::string>();
    }
  }

  int relay(int node, const std::string& role, const std::string& header, const std::string& value,
            std::shared_ptr<Conn>& out, const std::string& extra = "") {
    return relayRequest(coord->url(), tokens[node], role, header, value, out, extra);
  }

  // Whether node `of` sees node `peer` (both in acme) online in its map.
  bool seesOnline(int of, int peer) {
    Answer m = post(coord->url() + "/privnet/v1/map", {{"token", tokens[of]}, {"version", 0}});
    for (const auto& p : m.body["peers"])
      if (p["publicKey"] == testKey(peer)) return p["online"].get<bool>();
    return false;
  }

  TempDir dir;
  std::unique_ptr<Coordinator> coord;
  std::string tokens[5];
};

TEST_F(RelayTest, SplicesADialToTheAcceptAndCopiesBothWays) {
  std::shared_ptr<Conn> listenB, dialA, acceptB;
  ASSERT_EQ(relay(2, "listen", "", "", listenB), 101);
  ASSERT_TRUE(waitFor([&] { return seesOnline(1, 2); }));

  // Bytes sent right behind a request head must not be lost.
  auto dial = std::async(std::launch::async, [&] { return relay(1, "dial", "Privnet-Peer", testKey(2), dialA, "from-A"); });
  std::vector<std::string> words = split(readLine(*listenB), ' ');
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "incoming");
  EXPECT_EQ(words[2], testKey(1));
  ASSERT_EQ(relay(2, "accept", "Privnet-Link", words[1], acceptB, "from-B"), 101);
  ASSERT_EQ(dial.get(), 101);
  EXPECT_EQ(readN(*dialA, 6), "from-B");
  EXPECT_EQ(readN(*acceptB, 6), "from-A");

  // Several MiB one way, then a half-close: the other way still works.
  std::string payload(4 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : payload) c = static_cast<char>(rng());
  std::thread writer([&] {
    EXPECT_FALSE(dialA->write(payload));
    EXPECT_FALSE(dialA->closeWrite());
  });
  EXPECT_TRUE(readAll(*acceptB) == payload);
  writer.join();
  EXPECT_FALSE(acceptB->write("reply after half-close"));
  EXPECT_FALSE(acceptB->closeWrite());
  EXPECT_EQ(readAll(*dialA), "reply after half-close");
}

TEST_F(RelayTest, RefusesWhatItMustNotPair) {
  std::shared_ptr<Conn> listenB, listenX, c;
  ASSERT_EQ(relay(2, "listen", "", "", listenB), 101);
  ASSERT_EQ(relay(4, "listen", "", "", listenX), 101);

  EXPECT_EQ(call("GET", coord->url() + "/privnet/v1/relay", "", tokens[1]).status, 426);  // no Upgrade
  EXPECT_EQ(relayRequest(coord->url(), "not-a-token", "listen", "", "", c), 401);
  EXPECT_EQ(relay(1, "", "", "", c), 400);
  EXPECT_EQ(relay(1, "sideways", "", "", c), 400);
  // Another network's node is unknown here, even while it listens.
  EXPECT_EQ(relay(1, "dial", "Privnet-Peer", testKey(4), c), 404);
  EXPECT_NE(readAll(*c).find("unknown peer"), std::string::npos);
  EXPECT_EQ(relay(1, "dial", "Privnet-Peer", testKey(3), c), 404);  // same network, not listening
  EXPECT_NE(readAll(*c).find("peer not connected"), std::string::npos);
  EXPECT_EQ(relay(1, "accept", "Privnet-Link", "0123456789abcdef", c), 404);

  // A link is accepted only by the node it was meant for.
  std::shared_ptr<Conn> dialA, acceptB;
  auto dial = std::async(std::launch::async, [&] { return relay(1, "dial", "Privnet-Peer", testKey(2), dialA); });
  std::string link = split(readLine(*listenB), ' ')[1];
  EXPECT_EQ(relay(3, "accept", "Privnet-Link", link, c), 404);
  EXPECT_EQ(relay(4, "accept", "Privnet-Link", link, c), 404);
  EXPECT_EQ(relay(2, "accept", "Privnet-Link", link, acceptB), 101);
  EXPECT_EQ(dial.get(), 101);

  // A dial that its peer never accepts ends with 504.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(relay(1, "dial", "Privnet-Peer", testKey(2), c), 504);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(split(readLine(*listenB), ' ')[0], "incoming");
}

TEST_F(RelayTest, ListenSessionIsTheNodesPresence) {
  std::shared_ptr<Conn> first, second;
  ASSERT_EQ(relay(2, "listen", "", "", first), 101);
  ASSERT_TRUE(waitFor([&] { return seesOnline(1, 2); }));
  first->close();
  ASSERT_TRUE(waitFor([&] { return !seesOnline(1, 2); }));

  // A reconnecting node replaces its old session, and stays online.
  ASSERT_EQ(relay(2, "listen", "", "", first), 101);
  ASSERT_EQ(relay(2, "listen", "", "", second), 101);
  EXPECT_EQ(readAll(*first), "");
  EXPECT_TRUE(seesOnline(1, 2));
  EXPECT_TRUE(waitFor([&] { return coord->relay().listening(NodeRef{"acme", testKey(2)}); }));

  // A log-out ends the standing session.
  ASSERT_EQ(post(coord->url() + "/privnet/v1/logout", {{"token", tokens[2]}}).status, 200);
  EXPECT_EQ(readAll(*second), "");
}

}  // namespace
}  // namespace tr::testbed
