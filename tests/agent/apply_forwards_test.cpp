// The forwards of one runner as the engine opens, reports, replaces and
// closes them, with a node whose private network is the loopback interface.
#include <gtest/gtest.h>

#include <set>

#include "agent/engine/engine.h"
#include "common/fs.h"
#include "common/strings.h"
#include "tests/agent/test_net.h"
#include "tests/agent/test_node.h"
#include "tests/agent/test_platform.h"

namespace tr::agent {
namespace {

using namespace std::chrono_literals;

// Slots far from 0 keep these listeners off the addresses other tests use.
constexpr int64_t kSlot = 41;
// Address the branch's listeners bind to for kSlot; the engine is expected to ask the platform for
// exactly this one loopback alias.
const std::string kHost = "127.0.0.42";

// The test network's node, with listeners that fail on chosen ports.
class PickyNode : public PrivateNode {
 public:
  // Every call except listen goes straight to the wrapped node, so dialing, addresses and traffic
  // behave as on the test network.
  explicit PickyNode(std::shared_ptr<PrivateNode> inner) : inner_(std::move(inner)) {}
  Error start(const Context& ctx) override { return inner_->start(ctx); }
  std::string ipv4() const override { return inner_->ipv4(); }
  std::string ipv6() const override { return inner_->ipv6(); }
  Result<std::shared_ptr<Conn>> dial(const Context& ctx, const std::string& hp) override { return inner_->dial(ctx, hp); }
  Result<std::shared_ptr<Listener>> listen(int port) override {
    // A port in failing is refused before the wrapped node is asked, with an OS-style message; the
    // tests check that this text shows up verbatim in the joined error.
    if (failing.count(port) != 0) return errorf("listen tcp :%d: address already in use", port);
    return inner_->listen(port);
  }
  Error logout(const Context& ctx) override { return inner_->logout(ctx); }
  void close() override { inner_->close(); }
  // Ports a test wants listen to refuse; empty by default, so every listen passes through.
  std::set<int> failing;

 private:
  std::shared_ptr<PrivateNode> inner_;
};

class ApplyForwards : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("forwards");
    ASSERT_TRUE(d.ok());
    dir = *d;
    EngineOptions opts;
    opts.nodeFactory = net.factory();
    opts.platform = &platform;
    // The log callback may be called from forward tasks on other threads, so lines are appended
    // under logMu, and the tests read them under the same lock.
    engine = std::make_unique<Engine>(dir, [this](const std::string& m) {
      std::lock_guard<std::mutex> g(logMu);
      logLines.push_back(m);
    }, opts);
    r = std::make_shared<runner>();
    r->id = "acme-1";
    // A cancellable context lets TearDown and the tests end every forward task that runs under
    // this runner.
    r->ctx = Context::withCancel(Context::background());
    node = std::make_shared<PickyNode>(net.factory()(NodeOptions{}));
    // The node is started before the runner points at it, and the start must not fail. srv is the
    // PickyNode, so the engine's listens go through the failing set.
    ASSERT_FALSE(node->start(Context::background()));
    r->srv = node;
  }
  void TearDown() override {
    // Order matters: cancelling and closing the listeners first waits for the forward tasks, so
    // they have ended before the engine and node go away and the directory is removed.
    r->ctx.cancel();
    engine->closeListeners(r);
    engine.reset();
    node->close();
    removeAll(dir);
  }

  Membership branch(std::vector<int64_t> ports, std::string server = "100.64.0.7", std::string name = "Front desk") {
    Membership m;
    m.ID = "acme-1";
    m.Slot = kSlot;
    m.Role = "branch";
    m.config.Ports = ports;
    m.config.ServerAddress = server;
    m.config.ServerName = name;
    return m;
  }
  // A main server uses slot 0 and role "server", so its forwards listen on the node's private
  // network instead of a loopback alias.
  Membership mainServer(std::vector<int64_t> ports) {
    Membership m = branch(ports);
    m.Role = "server";
    m.Slot = 0;
    return m;
  }
  List<Forward> forwards() {
    // The status is only read here while no applyForwards runs.
    return r->status.Forwards;
  }

  std::string dir;
  FakePlatform platform;
  TestNet net;
  std::shared_ptr<PickyNode> node;
  std::unique_ptr<Engine> engine;
  runnerPtr r;
  std::mutex logMu;
  std::vector<std::string> logLines;
};

TEST_F(ApplyForwards, BranchListensOnItsLoopbackHostAndCarriesTraffic) {
  TestServer rdp(echo);
  net.route("100.64.0.7:3389", rdp.port());
  // The port list also holds edge cases: 0 and 70000 are dropped; 3389 and 8080 listen at 13389
  // and 18080; 55534 listens at 65534; 55535 would land at 65545, above 65535, so it listens on
  // 55535 itself.
  Error err = engine->applyForwards(r->ctx, r, branch({3389, 8080, 0, 70000, 55534, 55535}));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(platform.loopbacks(), std::vector<std::string>{kHost});
  List<Forward> want{
      {kHost + ":13389", "100.64.0.7:3389 (Front desk)"},
      {kHost + ":18080", "100.64.0.7:8080 (Front desk)"},
      {kHost + ":65534", "100.64.0.7:55534 (Front desk)"},
      {kHost + ":55535", "100.64.0.7:55535 (Front desk)"},
  };
  EXPECT_EQ(forwards(), want);

  auto c = dialTCP(Context::background(), kHost, 13389);
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::string data = randomBytes(200000, 3);
  // The writer runs on its own thread so that writing 200000 bytes and reading the echo happen
  // together; closeWrite ends the stream so readAll can return.
  std::thread w([&] {
    EXPECT_FALSE((*c)->write(data));
    EXPECT_FALSE((*c)->closeWrite());
  });
  auto back = readAll(**c);
  w.join();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(sha256Hex(*back), sha256Hex(data));
  // Only the forward that was used dials, and it dials exactly once, to the remote target.
  EXPECT_EQ(net.dials(), std::vector<std::string>{"100.64.0.7:3389"});
}

TEST_F(ApplyForwards, TargetTexts) {
  struct {
    std::string server, name, target;
  } cases[] = {
      {"100.64.0.7", "", "100.64.0.7:3389 ()"},
      {"fd7a:115c::5", "Main PC", "[fd7a:115c::5]:3389 (Main PC)"},
  };
  // Each apply replaces the previous list, so every case leaves one forward. An IPv6 server is
  // bracketed, and an empty name still gives "()".
  for (auto& c : cases) {
    ASSERT_FALSE(engine->applyForwards(r->ctx, r, branch({3389}, c.server, c.name)));
    ASSERT_EQ(forwards().size(), 1u);
    EXPECT_EQ(forwards()[0].Target, c.target);
  }
}

TEST_F(ApplyForwards, BranchWithoutServerAddressOpensNothing) {
  // A branch with no server address is not an error: nothing is opened, and the local port stays
  // closed.
  Error err = engine->applyForwards(r->ctx, r, branch({3389}, ""));
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(forwards().empty());
  EXPECT_FALSE(dialTCP(Context::background(), kHost, 13389).ok());
}

TEST_F(ApplyForwards, MainServerListensOnTheNodeAndDialsThisMachine) {
  TestServer local(echo);
  int p = local.port();
  Error err = engine->applyForwards(r->ctx, r, mainServer({p, 445}));
  EXPECT_FALSE(err) << err.message();
  List<Forward> want{
      {strprintf("private network :%d", p), strprintf("127.0.0.1:%d", p)},
      {"private network :445", "127.0.0.1:445"},
  };
  EXPECT_EQ(forwards(), want);
  EXPECT_TRUE(platform.loopbacks().empty());

  // listenerPort maps the node-side port to the real local port the test network bound, which is
  // the port the client dials.
  ASSERT_NE(net.listenerPort(p), 0);
  auto c = dialTCP(Context::background(), "127.0.0.1", net.listenerPort(p));
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->write("ping"));
  ASSERT_FALSE((*c)->closeWrite());
  auto back = readAll(**c);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "ping");
}

TEST_F(ApplyForwards, ProblemsAreJoinedAndOtherPortsStillOpen) {
  node->failing = {3389, 445};
  Error err = engine->applyForwards(r->ctx, r, mainServer({3389, 8080, 445}));
  // Problems are joined with "; " in the order the ports are listed, and a failed port does not
  // stop the others from opening.
  EXPECT_EQ(err.message(), "port 3389: listen tcp :3389: address already in use; "
                           "port 445: listen tcp :445: address already in use");
  ASSERT_EQ(forwards().size(), 1u);
  EXPECT_EQ(forwards()[0].Listen, "private network :8080");

  // A branch: the alias problem comes first, then the port already taken.
  auto taken = listenTCP(kHost, 18080);
  ASSERT_TRUE(taken.ok());
  // The alias failure does not stop the branch from listening: 13389 still opens, and only 18080,
  // already held by taken, fails after the alias error.
  platform.failLoopback(Error("adding loopback address 127.0.0.42: exit status 1 denied"));
  err = engine->applyForwards(r->ctx, r, branch({3389, 8080}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(err.message(), "adding loopback address 127.0.0.42: exit status 1 denied; " + kHost +
                                            ":18080: ")) << err.message();
  ASSERT_EQ(forwards().size(), 1u);
  EXPECT_EQ(forwards()[0].Listen, kHost + ":13389");
}

TEST_F(ApplyForwards, NotOnlineClosesTheOldForwards) {
  ASSERT_FALSE(engine->applyForwards(r->ctx, r, branch({3389})));
  ASSERT_EQ(forwards().size(), 1u);
  // With no node, applyForwards reports "not online" and still closes the forwards from the
  // earlier apply.
  r->srv = nullptr;
  EXPECT_EQ(engine->applyForwards(r->ctx, r, branch({3389})).message(), "not online");
  EXPECT_TRUE(forwards().empty());
  EXPECT_TRUE(r->listeners.empty());
  EXPECT_FALSE(dialTCP(Context::background(), kHost, 13389).ok());
}

// Re-applying rebinds the same addresses at once and leaves a running
// connection alone; stopping the runner ends it.
TEST_F(ApplyForwards, ReapplyKeepsRunningConnections) {
  TestServer rdp(echo);
  net.route("100.64.0.7:3389", rdp.port());
  ASSERT_FALSE(engine->applyForwards(r->ctx, r, branch({3389})));
  auto session = dialTCP(Context::background(), kHost, 13389);
  ASSERT_TRUE(session.ok());
  // Reads exactly as many bytes as it wrote; an error or end of stream before that gives
  // "<ended>", which marks a connection the runner has cut.
  auto roundTrip = [](Conn& c, const std::string& text) {
    EXPECT_FALSE(c.write(text));
    std::string got(text.size(), '\0');
    size_t off = 0;
    while (off < got.size()) {
      auto n = c.read(got.data() + off, got.size() - off);
      if (!n.ok() || *n == 0) return std::string("<ended>");
      off += *n;
    }
    return got;
  };
  EXPECT_EQ(roundTrip(**session, "before"), "before");

  // Repeated applies of the same ports must not break the open session, and must leave the address
  // accepting new connections.
  for (int i = 0; i < 3; ++i) {
    Error err = engine->applyForwards(r->ctx, r, branch({3389}));
    ASSERT_FALSE(err) << err.message();
  }
  EXPECT_EQ(roundTrip(**session, "after"), "after");
  auto fresh = dialTCP(Context::background(), kHost, 13389);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(roundTrip(**fresh, "new"), "new");

  r->ctx.cancel();
  engine->closeListeners(r);  // returns once every forward task has ended
  EXPECT_EQ(roundTrip(**session, "gone"), "<ended>");
  EXPECT_TRUE(forwards().empty());
}

TEST_F(ApplyForwards, UnreachableLocalServiceLogsEachConnection) {
  int dead = 0;
  {
    // The listener closes at the end of this block, which leaves a local port with no service
    // behind it for the forward to dial.
    auto l = listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    dead = portOf((*l)->address());
  }
  ASSERT_FALSE(engine->applyForwards(r->ctx, r, mainServer({dead})));
  int real = net.listenerPort(dead);
  ASSERT_NE(real, 0);
  for (int i = 0; i < 2; ++i) {
    auto c = dialTCP(Context::background(), "127.0.0.1", real);
    ASSERT_TRUE(c.ok());
    auto got = readAll(**c);
    // Once its dial fails, the forward closes the client's connection, so the read ends with an
    // error or with no data.
    EXPECT_TRUE(!got.ok() || got->empty());
  }
  r->ctx.cancel();
  // The log is read only after closeListeners has waited for every forward task, so both
  // per-connection lines are in place.
  engine->closeListeners(r);
  std::lock_guard<std::mutex> g(logMu);
  ASSERT_EQ(logLines.size(), 2u);
  for (auto& l : logLines) EXPECT_TRUE(startsWith(l, strprintf("forward to 127.0.0.1:%d: ", real))) << l;
}

}  // namespace
}  // namespace tr::agent
