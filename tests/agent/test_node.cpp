#include "tests/agent/test_node.h"

#include "common/net.h"

namespace tr::agent {

struct TestNet::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::string failText;
  std::string refuseKeyText;
  bool hangStart = false;
  bool hangDials = false;
  std::string ipv4 = "100.64.0.7";
  std::map<std::string, int> routes;
  std::vector<NodeOptions> created;
  // open counts nodes whose start succeeded and that have not been closed.
  int starts = 0, closes = 0, open = 0, logouts = 0;
  std::vector<std::string> dials;
  std::vector<int> listens;
  std::map<int, int> listenerPorts;
};

namespace {

class TestNode : public PrivateNode {
 public:
  TestNode(std::shared_ptr<TestNet::Shared> s, std::string authKey) : s_(std::move(s)), authKey_(std::move(authKey)) {}

  Error start(const Context& ctx) override {
    std::unique_lock<std::mutex> lk(s_->mu);
    ++s_->starts;
    // A start blocks here while hangStart is on. The context's error is checked before failText,
    // so a start cut short reports its context's error.
    ctx.waitCond(lk, s_->cv, [&] { return !s_->hangStart; });
    if (Error err = ctx.err()) return err;
    if (!s_->failText.empty()) return Error(s_->failText);
    // A node made without an auth key passes even while keys are refused.
    if (!s_->refuseKeyText.empty() && !authKey_.empty()) return Error(s_->refuseKeyText);
    // The address is copied at start, so a later setIPv4 affects only nodes started afterwards.
    ip_ = s_->ipv4;
    started_ = true;
    ++s_->open;
    return Error();
  }
  std::string ipv4() const override { return ip_; }
  std::string ipv6() const override { return "fd7a::7"; }

  Result<std::shared_ptr<Conn>> dial(const Context& ctx, const std::string& hostport) override {
    int port = 0;
    bool hang = false;
    {
      std::lock_guard<std::mutex> g(s_->mu);
      // Every dial is recorded, routed or not. The lock is released before any blocking wait or
      // real connect.
      s_->dials.push_back(hostport);
      auto it = s_->routes.find(hostport);
      if (it != s_->routes.end()) port = it->second;
      hang = s_->hangDials;
    }
    // A route to port 0 counts as no route.
    if (port == 0) {
      if (hang) {
        ctx.wait();
        return ctx.err();
      }
      return Error("dial " + hostport + ": no peer at that address", kRefused);
    }
    return dialTCP(ctx, "127.0.0.1", port);
  }

  Result<std::shared_ptr<Listener>> listen(int port) override {
    // The requested private port is only recorded. The real socket always takes a free loopback
    // port.
    auto ln = listenTCP("127.0.0.1", 0);
    if (!ln.ok()) return ln.error();
    std::string host;
    int real = 0;
    (void)splitHostPort((*ln)->address(), host, real);
    std::lock_guard<std::mutex> g(s_->mu);
    s_->listens.push_back(port);
    // A second listen on the same private port overwrites the mapping, so listenerPort reports the
    // latest one.
    s_->listenerPorts[port] = real;
    listeners_.push_back(*ln);
    return *ln;
  }

  Error logout(const Context&) override {
    std::lock_guard<std::mutex> g(s_->mu);
    ++s_->logouts;
    return Error();
  }

  void close() override {
    std::vector<std::shared_ptr<Listener>> lns;
    {
      std::lock_guard<std::mutex> g(s_->mu);
      ++s_->closes;
      // open drops only for a node that had started, so a repeated close raises closes without
      // driving open below zero.
      if (started_) --s_->open;
      started_ = false;
      lns.swap(listeners_);
    }
    // Listeners are swapped out under the lock but closed after it is released.
    for (auto& ln : lns) ln->close();
  }

 private:
  std::shared_ptr<TestNet::Shared> s_;
  std::string authKey_;
  std::string ip_;
  bool started_ = false;  // guarded by s_->mu
  std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace

TestNet::TestNet() : s_(std::make_shared<Shared>()) {}

NodeFactory TestNet::factory() {
  auto s = s_;
  // The options are recorded before the node is made. The lambda holds its own copy of the shared
  // record.
  return [s](const NodeOptions& o) -> std::shared_ptr<PrivateNode> {
    {
      std::lock_guard<std::mutex> g(s->mu);
      s->created.push_back(o);
    }
    return std::make_shared<TestNode>(s, o.authKey);
  };
}

void TestNet::failStart(const std::string& text) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->failText = text;
}

void TestNet::refuseKeys(const std::string& text) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->refuseKeyText = text;
}

void TestNet::hangStart(bool on) {
  {
    std::lock_guard<std::mutex> g(s_->mu);
    s_->hangStart = on;
  }
  // Notifying after the lock is released wakes every start waiting on hangStart so it can re-check
  // the flag.
  s_->cv.notify_all();
}

void TestNet::hangDials(bool on) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->hangDials = on;
}

void TestNet::setIPv4(const std::string& ip) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->ipv4 = ip;
}

void TestNet::route(const std::string& privateHostPort, int realPort) {
  std::lock_guard<std::mutex> g(s_->mu);
  s_->routes[privateHostPort] = realPort;
}

std::vector<NodeOptions> TestNet::created() {
  std::lock_guard<std::mutex> g(s_->mu);
  // Getters return copies taken under the lock.
  return s_->created;
}
int TestNet::starts() {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->starts;
}
int TestNet::closes() {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->closes;
}
int TestNet::openNodes() {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->open;
}
int TestNet::logouts() {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->logouts;
}
std::vector<std::string> TestNet::dials() {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->dials;
}
std::vector<int> TestNet::listens() {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->listens;
}
int TestNet::listenerPort(int privatePort) {
  std::lock_guard<std::mutex> g(s_->mu);
  auto it = s_->listenerPorts.find(privatePort);
  return it == s_->listenerPorts.end() ? 0 : it->second;
}

}  // namespace tr::agent
