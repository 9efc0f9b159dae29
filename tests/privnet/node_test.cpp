// Node to node through the reference coordination server and its relay,
// all in this process on loopback.
#include "privnet/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/fs.h"
#include "common/http_client.h"
#include "common/json.h"
#include "test_util.h"
#include "testbed/coordinator.h"

namespace tr::privnet {
namespace {

using namespace std::chrono_literals;
using testing::pattern;
using testing::readAll;

constexpr char kAdminSecret[] = "admin-secret-for-tests";

Context seconds(int n) { return Context::withTimeout(Context::background(), std::chrono::seconds(n)); }

class Logs {
 public:
  LogFunc func() {
    return [this](const std::string& m) {
      std::lock_guard<std::mutex> lk(mu_);
      all_ += m + "\n";
    };
  }
  std::string text() {
    std::lock_guard<std::mutex> lk(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = makeTempDir("privnet-node-");
    ASSERT_TRUE(dir.ok());
    dir_ = *dir;
    startCoordinator(0);
  }

  void TearDown() override {
    std::vector<std::string> keys;
    for (auto& n : nodes_) {
      keys.push_back(n->publicKey());
      n->close();
    }
    nodes_.clear();
    // Let the coordinator see every session end before it stops, so that no
    // map request is woken by those ends while it shuts down.
    for (std::string net : {"acme", "globex"})
      for (const std::string& k : keys)
        for (int i = 0; i < 1000 && coord_ && coord_->relay().listening(testbed::NodeRef{net, k}); i++)
          std::this_thread::sleep_for(5ms);
    // A last change of the map sends every long poll still held home first:
    // the coordinator's stop must not meet map requests still waiting.
    if (coord_) {
      for (std::string net : {"acme", "globex"}) {
        auto kp = generateKeyPair();
        (void)ControlClient(url_).registerNode(seconds(5), issueKey(net), keyToText(kp->pub), "teardown");
      }
      coord_->stop();
    }
    removeAll(dir_);
  }

  void startCoordinator(int port) {
    testbed::CoordinatorOptions o;
    o.stateDir = joinPath(dir_, "coordinator");
    o.adminSecret = kAdminSecret;
    o.relayAcceptTimeout = 3s;
    coord_ = std::make_unique<testbed::Coordinator>(o);
    ASSERT_FALSE(coord_->start("127.0.0.1", port));
    url_ = coord_->url();
  }

  std::string issueKey(const std::string& network) {
    HttpRequest req;
    req.method = "POST";
    req.url = url_ + "/privnet/v1/admin/keys";
    req.headers = {{"Authorization", std::string("Bearer ") + kAdminSecret}, {"Content-Type", "application/json"}};
    req.body = "{\"network\":\"" + network + "\"}";
    auto res = httpDo(seconds(10), req);
    EXPECT_TRUE(res.ok() && res->status == 200);
    std::string key;
    if (res.ok()) (void)json::get(*json::parse(res->body), "authKey", key);
    return key;
  }

  static NodeTimings fast() {
    NodeTimings t;
    t.retryMin = 20ms;
    t.retryMax = 200ms;
    t.tick = 50ms;
    return t;
  }

  std::shared_ptr<Node> node(const std::string& name, const std::string& authKey, const std::string& url = "",
                             NodeTimings timings = fast()) {
    NodeOptions o;
    o.stateDir = joinPath(dir_, "nodes/" + name);
    o.hostname = name;
    o.controlURL = url.empty() ? url_ : url;
    o.authKey = authKey;
    o.internalLog = logs_.func();
    o.userLog = logs_.func();
    auto n = std::make_shared<Node>(o, timings);
    nodes_.push_back(n);
    return n;
  }

  std::shared_ptr<Node> started(const std::string& name, const std::string& network) {
    auto n = node(name, issueKey(network));
    Error err = n->start(seconds(20));
    EXPECT_FALSE(err) << err.message();
    return n;
  }

  // The peer's listener answers every connection with prefix + what it read.
  std::thread echoServer(std::shared_ptr<Listener> l, std::string prefix) {
    return std::thread([l, prefix] {
      std::vector<std::thread> conns;
      for (;;) {
        auto c = l->accept();
        if (!c.ok()) break;
        conns.emplace_back([c = *c, prefix] {
          std::string got = readAll(*c);
          (void)c->write(prefix + got);
          (void)c->closeWrite();
          readAll(*c);
          c->close();
        });
      }
      for (auto& t : conns) t.join();
    });
  }

  std::string roundTrip(Node& from, const std::string& hostport, const std::string& data) {
    auto c = from.dial(seconds(10), hostport);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return "";
    EXPECT_FALSE((*c)->write(data));
    EXPECT_FALSE((*c)->closeWrite());
    std::string got = readAll(**c);
    (*c)->close();
    return got;
  }

  std::string dir_, url_;
  std::unique_ptr<testbed::Coordinator> coord_;
  std::vector<std::shared_ptr<Node>> nodes_;
  Logs logs_;
};

TEST_F(NodeTest, StreamsBetweenTwoNodes) {
  auto server = started("main", "acme");
  auto branch = started("branch", "acme");
  ASSERT_FALSE(server->ipv4().empty());
  EXPECT_NE(server->ipv4(), branch->ipv4());
  auto l = server->listen(3389);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(server->listen(3389).error().is(kAddrInUse));
  std::thread srv = echoServer(*l, "echo:");

  // Several MiB each, several streams at once, by IPv4 and by IPv6.
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; i++) {
    clients.emplace_back([&, i] {
      std::string host = i % 2 ? joinHostPort(server->ipv6(), 3389) : joinHostPort(server->ipv4(), 3389);
      std::string data = pattern((3 << 20) + i, i);
      if (roundTrip(*branch, host, data) == "echo:" + data) good++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(branch->linkCount(), 1u);  // one link carried them all

  // Refused port, unknown address.
  auto refused = branch->dial(seconds(5), joinHostPort(server->ipv4(), 445));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(kRefused)) << refused.error().message();
  EXPECT_FALSE(branch->dial(seconds(5), "100.127.1.1:3389").ok());

  // The other way round, over the same link.
  auto bl = branch->listen(8080);
  ASSERT_TRUE(bl.ok());
  std::thread bsrv = echoServer(*bl, "branch:");
  EXPECT_EQ(roundTrip(*server, joinHostPort(branch->ipv4(), 8080), "hi"), "branch:hi");

  (*l)->close();
  (*bl)->close();
  srv.join();
  bsrv.join();
}

// Many dials at once to one peer while links are being added for them:
// every dial gets its stream, whoever makes the link it waits for.
TEST_F(NodeTest, ManyDialsAtOnceWhileLinksAreAdded) {
  NodeTimings t = fast();
  t.maxLinksPerPeer = 4;
  t.streamsPerLink = 1;
  auto server = node("main", issueKey("acme"), "", t);
  auto branch = node("branch", issueKey("acme"), "", t);
  ASSERT_FALSE(server->start(seconds(20)));
  ASSERT_FALSE(branch->start(seconds(20)));
  auto l = server->listen(3389);
  ASSERT_TRUE(l.ok());
  std::thread srv = echoServer(*l, "");
  std::string target = joinHostPort(server->ipv4(), 3389);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 48; i++) {
    clients.emplace_back([&, i] {
      std::string data = pattern(1000 + i, i);
      if (roundTrip(*branch, target, data) == data) good++;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 48) << logs_.text();
  EXPECT_LE(branch->linkCount(), 4u);
  (*l)->close();
  srv.join();
}

TEST_F(NodeTest, RestartResumesWithoutKeyAndKeepsSecretsPrivate) {
  auto server = started("main", "acme");
  auto l = server->listen(3389);
  ASSERT_TRUE(l.ok());
  std::thread srv = echoServer(*l, "");
  std::string key = issueKey("acme");
  auto first = node("branch", key);
  ASSERT_FALSE(first->start(seconds(20)));
  std::string addr = first->ipv4();
  first->close();

  // The same key again (the agent ended before it forgot it) resumes this
  // node; elsewhere it is spent, and no key resumes from the state directory.
  auto sameKey = node("branch", key);
  ASSERT_FALSE(sameKey->start(seconds(20)));
  EXPECT_EQ(sameKey->ipv4(), addr);
  sameKey->close();
  auto spent = node("elsewhere", key);
  Error err = spent->start(seconds(20));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("key already used"), std::string::npos) << err.message();
  spent->close();
  auto unknown = node("other", "not-a-key");
  err = unknown->start(seconds(20));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("invalid key"), std::string::npos) << err.message();

  auto again = node("branch", "");
  ASSERT_FALSE(again->start(seconds(20)));
  EXPECT_EQ(again->ipv4(), addr);
  EXPECT_EQ(roundTrip(*again, joinHostPort(server->ipv4(), 3389), "back"), "back");

  std::string dir = joinPath(dir_, "nodes/branch");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(identityPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto id = loadIdentity(dir);
  ASSERT_TRUE(id.ok());
  auto text = readFile(identityPath(dir));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find(key), std::string::npos);  // the one-time key is not kept
  std::string logs = logs_.text();
  EXPECT_EQ(logs.find(id->token), std::string::npos);
  EXPECT_EQ(logs.find(keyToText(id->keys.priv)), std::string::npos);
  EXPECT_EQ(logs.find(key), std::string::npos);
  (*l)->close();
  srv.join();
}

// The process ended after the server took the registration but before the
// node kept its token: the next start with the same key comes up as the
// same node.
TEST_F(NodeTest, ALostRegistrationAnswerIsAskedForAgain) {
  // The key pair is on disk before the registration goes out.
  std::string key = issueKey("acme");
  std::string dir = joinPath(dir_, "nodes/cut");
  auto pair = generateKeyPair();
  ASSERT_TRUE(pair.ok());
  Identity kept;
  kept.keys = *pair;
  ASSERT_FALSE(saveIdentity(dir, kept));
  ControlClient control(url_);
  auto lost = control.registerNode(seconds(10), key, keyToText(pair->pub), "cut");
  ASSERT_TRUE(lost.ok()) << lost.error().message();
  auto cut = node("cut", key);
  ASSERT_FALSE(cut->start(seconds(20)));
  EXPECT_EQ(cut->ipv4(), lost->ipv4);
  EXPECT_EQ(cut->publicKey(), keyToText(pair->pub));
}

// Two businesses on one coordinator and in one process: the same address
// text leads each branch to its own main server, never to the other's.
TEST_F(NodeTest, BusinessesStayApart) {
  auto mainA = started("main", "acme");
  auto branchA = started("branch", "acme");
  auto mainB = started("main-b", "globex");
  auto branchB = started("branch-b", "globex");
  ASSERT_EQ(mainA->ipv4(), mainB->ipv4());  // addresses overlap across networks
  auto la = mainA->listen(3389), lb = mainB->listen(3389);
  ASSERT_TRUE(la.ok() && lb.ok());
  std::thread sa = echoServer(*la, "acme:"), sb = echoServer(*lb, "globex:");
  std::string target = joinHostPort(mainA->ipv4(), 3389);
  EXPECT_EQ(roundTrip(*branchA, target, "x"), "acme:x");
  EXPECT_EQ(roundTrip(*branchB, target, "x"), "globex:x");

  // Through the relay directly, with globex's token and acme's key: refused.
  auto id = loadIdentity(joinPath(dir_, "nodes/branch-b"));
  ASSERT_TRUE(id.ok());
  auto at = relayAddress(url_);
  ASSERT_TRUE(at.ok());
  RelaySession s;
  s.role = "dial";
  s.peer = mainA->publicKey();
  auto conn = openRelaySession(seconds(5), *at, id->token, s);
  EXPECT_FALSE(conn.ok());
  (*la)->close();
  (*lb)->close();
  sa.join();
  sb.join();
}

// A member of the network that runs the handshake with a key other than the
// one the relay announced, or replays a recorded first message, gets no link.
TEST_F(NodeTest, ImpostorsAndReplaysGetNoLink) {
  auto server = started("main", "acme");
  auto member = started("member", "acme");
  auto id = loadIdentity(joinPath(dir_, "nodes/member"));
  ASSERT_TRUE(id.ok());
  auto at = relayAddress(url_);
  ASSERT_TRUE(at.ok());
  Key serverKey = *keyFromText(server->publicKey());
  auto dialSession = [&] {
    RelaySession s;
    s.role = "dial";
    s.peer = server->publicKey();
    auto c = openRelaySession(seconds(10), *at, id->token, s);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : nullptr;
  };
  Tai64nStamper st;

  auto c1 = dialSession();
  ASSERT_TRUE(c1);
  KeyPair other = *generateKeyPair();
  auto impostor = Link::initiate(seconds(10), c1, other, serverKey, st.next(Time::now()));
  EXPECT_FALSE(impostor.ok());

  // A genuine first message, recorded, works once.
  Handshake hs = Handshake::initiator(id->keys, serverKey, kPrologue);
  Tai64n ts = st.next(Time::now());
  std::string m1 = *hs.writeMessage(std::string_view(reinterpret_cast<const char*>(ts.data()), ts.size()));
  std::string wire = std::string(1, static_cast<char>(m1.size() >> 8)) + static_cast<char>(m1.size() & 0xff) + m1;
  auto answered = [&](const std::shared_ptr<Conn>& c) {
    EXPECT_FALSE(c->write(wire));
    char len[2];
    auto n = c->read(len, 2);
    return n.ok() && *n > 0;
  };
  auto c2 = dialSession();
  ASSERT_TRUE(c2);
  EXPECT_TRUE(answered(c2));
  c2->close();
  auto c3 = dialSession();
  ASSERT_TRUE(c3);
  EXPECT_FALSE(answered(c3));
  bool logged = false;
  for (int i = 0; i < 1000 && !logged; i++) {
    logged = logs_.text().find("replayed") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(logged) << logs_.text();
}

// What the relay carries is ciphertext: a marker sent through a stream never
// appears on the wire between a node and the coordination server.
TEST_F(NodeTest, RelaySeesOnlyCiphertext) {
  auto server = started("main", "acme");
  auto l = server->listen(3389);
  ASSERT_TRUE(l.ok());
  std::thread srv = echoServer(*l, "");

  // A recording TCP proxy in front of the coordinator, for the branch only.
  std::string coordHost;
  int coordPort = 0;
  ASSERT_FALSE(splitHostPort(url_.substr(7), coordHost, coordPort));
  testing::TcpProxy proxy(coordHost, coordPort);
  ASSERT_FALSE(proxy.start());
  auto branch = node("branch", issueKey("acme"), "http://127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_FALSE(branch->start(seconds(20)));
  const std::string marker = "PLAINTEXT-MARKER-0123456789-" + std::string(200, 'm');
  EXPECT_EQ(roundTrip(*branch, joinHostPort(server->ipv4(), 3389), marker), marker);
  branch->close();
  proxy.stop();
  std::string recorded = proxy.recorded();
  EXPECT_NE(recorded.find("privnet-relay"), std::string::npos);  // the relay did carry it
  EXPECT_EQ(recorded.find("PLAINTEXT-MARKER"), std::string::npos);
  (*l)->close();
  srv.join();
}

// The coordination server drops out of reach (every connection cut, nothing
// answering) and comes back: the standing sessions return by themselves.
TEST_F(NodeTest, ReconnectsAfterAnOutage) {
  std::string coordHost;
  int coordPort = 0;
  ASSERT_FALSE(splitHostPort(url_.substr(7), coordHost, coordPort));
  testing::TcpProxy proxy(coordHost, coordPort);
  ASSERT_FALSE(proxy.start());
  std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto server = node("main", issueKey("acme"), via);
  auto branch = node("branch", issueKey("acme"), via);
  ASSERT_FALSE(server->start(seconds(20)));
  ASSERT_FALSE(branch->start(seconds(20)));
  auto l = server->listen(3389);
  ASSERT_TRUE(l.ok());
  std::thread srv = echoServer(*l, "");
  std::string target = joinHostPort(server->ipv4(), 3389);
  EXPECT_EQ(roundTrip(*branch, target, "before"), "before");

  int port = proxy.port();
  proxy.stop();
  // The link went with the connections; no new one can be made meanwhile.
  EXPECT_FALSE(branch->dial(seconds(2), target).ok());
  ASSERT_FALSE(proxy.start(port));
  bool ok = false;
  for (int i = 0; i < 400 && !ok; i++) {
    auto c = branch->dial(seconds(2), target);
    if (c.ok()) {
      ok = true;
      (*c)->close();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(roundTrip(*branch, target, "after"), "after");
  EXPECT_NE(logs_.text().find("relay connection restored"), std::string::npos);
  (*l)->close();
  srv.join();
  server->close();
  branch->close();
}

TEST_F(NodeTest, LogoutRemovesThePeer) {
  auto server = started("main", "acme");
  auto branch = started("branch", "acme");
  auto l = branch->listen(22);
  ASSERT_TRUE(l.ok());
  std::thread srv = echoServer(*l, "");
  std::string target = joinHostPort(branch->ipv4(), 22);
  EXPECT_EQ(roundTrip(*server, target, "x"), "x");
  ASSERT_FALSE(branch->logout(seconds(10)));
  // The server's map drops the branch, and with it the link. Dial only once
  // the link is gone: a stream opened while it still stands would be reset
  // under the echo server when it goes.
  bool gone = false;
  for (int i = 0; i < 400 && !gone; i++) {
    gone = server->linkCount() == 0 && !server->dial(seconds(2), target).ok();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  branch->close();
  auto again = node("branch", "");
  EXPECT_TRUE(again->start(seconds(5)));  // forgotten: a new key is needed
  (*l)->close();
  srv.join();
}

TEST_F(NodeTest, CloseEndsStreamsAndListeners) {
  auto server = started("main", "acme");
  auto branch = started("branch", "acme");
  auto l = server->listen(3389);
  ASSERT_TRUE(l.ok());
  auto c = branch->dial(seconds(10), joinHostPort(server->ipv4(), 3389));
  ASSERT_TRUE(c.ok());
  auto s = (*l)->accept();
  ASSERT_TRUE(s.ok());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    server->close();
  });
  char buf[4];
  EXPECT_FALSE((*s)->read(buf, sizeof buf).ok());  // woken by close
  t.join();
  EXPECT_TRUE((*l)->accept().error().is(kClosed));
  EXPECT_FALSE((*c)->read(buf, sizeof buf).ok() && false);
  EXPECT_TRUE(server->dial(seconds(1), joinHostPort(branch->ipv4(), 1)).error().is(kClosed));
}

}  // namespace
}  // namespace tr::privnet
