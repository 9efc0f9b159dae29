/*
 * Builds connected test fixtures over loopback TCP: a socket pair, a handshaked Link pair over any
 * two byte streams, and a pair of started Muxes on top of that. It also provides a stream reader,
 * a seeded byte generator and a recording TcpProxy. Every blocking pair is made by running one
 * side on a helper thread while this thread runs the other, then joining. The proxy's accept loop
 * and its per-direction pump threads share mu_, which guards the connection list, the thread list
 * and the recorded bytes.
 */
#include "test_util.h"

#include <gtest/gtest.h>

#include <thread>

namespace tr::privnet::testing {

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> tcpPair() {
  // Port 0 lets the system pick a free port, which is then read back from the listener's address.
  auto ln = listenTCP("127.0.0.1", 0);
  EXPECT_TRUE(ln.ok());
  std::string host;
  int port = 0;
  (void)splitHostPort((*ln)->address(), host, port);
  Result<std::shared_ptr<Conn>> server = Error("not accepted");
  // accept blocks until the dial below arrives, so it runs on its own thread.
  std::thread t([&] { server = (*ln)->accept(); });
  auto client = dialTCP(Context::background(), "127.0.0.1", port);
  t.join();
  EXPECT_TRUE(client.ok() && server.ok());
  return {*client, *server};
}

LinkPair linkPairOver(std::shared_ptr<Conn> initiatorSide, std::shared_ptr<Conn> responderSide) {
  LinkPair p;
  p.a = *generateKeyPair();
  p.b = *generateKeyPair();
  Tai64nStamper st;
  Result<std::unique_ptr<Link>> resp = Error("not run");
  // The two handshake sides wait on each other, so the responder runs on a thread. Its callback
  // returns an empty Error, accepting any initiator key and stamp.
  std::thread t([&] {
    resp = Link::respond(Context::background(), responderSide, p.b, [](const Key&, const Tai64n&) { return Error(); });
  });
  auto init = Link::initiate(Context::background(), initiatorSide, p.a, p.b.pub, st.next(Time::now()));
  t.join();
  EXPECT_TRUE(init.ok()) << init.error().message();
  EXPECT_TRUE(resp.ok()) << resp.error().message();
  if (init.ok()) p.initiator = std::move(*init);
  if (resp.ok()) p.responder = std::move(*resp);
  return p;
}

LinkPair linkPair() {
  auto [x, y] = tcpPair();
  return linkPairOver(x, y);
}

MuxPair muxPair(MuxSettings settings) {
  LinkPair lp = linkPair();
  MuxPair mp;
  mp.aPort7 = std::make_shared<PortListener>("10.0.0.1:7", 7);
  mp.bPort7 = std::make_shared<PortListener>("10.0.0.2:7", 7);
  // Builds each mux's port resolver. Only port 7, and only while its listener is open, gets a
  // sink; anything else gets null and the reason "connection refused".
  auto sink = [](std::shared_ptr<PortListener> l) {
    return [l](uint16_t port, std::string& reason) -> std::shared_ptr<StreamSink> {
      if (port == 7 && !l->closed()) return l;
      reason = "connection refused";
      return nullptr;
    };
  };
  // a takes the initiator end; the two address strings give each side its own address and its
  // peer's.
  mp.a = std::make_shared<Mux>(std::move(lp.initiator), settings, sink(mp.aPort7), "10.0.0.1", "10.0.0.2", nullptr);
  mp.b = std::make_shared<Mux>(std::move(lp.responder), settings, sink(mp.bPort7), "10.0.0.2", "10.0.0.1", nullptr);
  mp.a->start();
  mp.b->start();
  return mp;
}

std::string readAll(Conn& c) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = c.read(buf, sizeof buf);
    if (!n.ok()) {
      ADD_FAILURE() << "read: " << n.error().message();
      return out;
    }
    // A read of zero bytes marks the end of the stream.
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  // The +1 keeps seed 0 from starting the xorshift at zero, where it would stay. Each byte is the
  // low eight bits of the state after one 13, 17, 5 shift round.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

}  // namespace tr::privnet::testing

namespace tr::privnet::testing {

Error TcpProxy::start(int listenPort) {
  auto ln = listenTCP("127.0.0.1", listenPort);
  if (!ln.ok()) return ln.error();
  listener_ = *ln;
  std::string h;
  (void)splitHostPort(listener_->address(), h, listenPort_);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return Error();
}

void TcpProxy::acceptLoop() {
  for (;;) {
    auto in = listener_->accept();
    if (!in.ok()) return;
    // If the dial to the target fails, the accepted connection is closed and the loop waits for
    // the next one.
    auto out = dialTCP(Context::withTimeout(Context::background(), std::chrono::seconds(5)), host_, port_);
    if (!out.ok()) {
      (*in)->close();
      continue;
    }
    std::lock_guard<std::mutex> lk(mu_);
    conns_.push_back(*in);
    conns_.push_back(*out);
    // Each pair gets two pumps, one per direction. Both append to the same recorded_ string, so
    // the two directions interleave there.
    for (auto [a, b] : {std::pair{*in, *out}, std::pair{*out, *in}}) {
      pumps_.emplace_back([this, a = a, b = b] {
        char buf[16384];
        for (;;) {
          auto n = a->read(buf, sizeof buf);
          if (!n.ok() || *n == 0) break;
          {
            std::lock_guard<std::mutex> g(mu_);
            recorded_.append(buf, *n);
          }
          if (b->write(buf, *n)) break;
        }
        (void)b->closeWrite();
      });
    }
  }
}

void TcpProxy::stop() {
  if (!listener_) return;
  // Closing the listener makes accept fail, which ends acceptLoop so the join returns.
  listener_->close();
  acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& c : conns_) c->close();
    conns_.clear();
    // Closing the connections unblocks the pumps' reads. The threads are moved out and joined
    // after the lock is dropped, because each pump takes mu_ to record and would otherwise block
    // the join.
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  // Resetting the listener makes a later stop, such as the destructor's, return at once, and lets
  // start run again.
  listener_.reset();
}

std::string TcpProxy::recorded() {
  std::lock_guard<std::mutex> lk(mu_);
  return recorded_;
}

}  // namespace tr::privnet::testing
