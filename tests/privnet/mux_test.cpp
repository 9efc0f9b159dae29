#include "privnet/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_util.h"

namespace tr::privnet {
namespace {

using namespace std::chrono_literals;
using testing::muxPair;
using testing::pattern;
using testing::readAll;

std::shared_ptr<Conn> openOK(Mux& m, uint16_t port) {
  auto c = m.open(Context::withTimeout(Context::background(), 5s), port);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : nullptr;
}

std::shared_ptr<Conn> acceptOK(PortListener& l) {
  auto c = l.accept();
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? *c : nullptr;
}

// Waits until cond holds, up to a generous limit.
template <class F>
bool eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Both sides write several windows' worth at once: flow control must not
// deadlock, and half-close must deliver everything before the end.
TEST(Mux, EchoBothWaysWithHalfClose) {
  auto p = muxPair();
  const std::string up = pattern(3 << 20, 1), down = pattern((2 << 20) + 12345, 2);
  auto c = openOK(*p.a, 7);
  auto s = acceptOK(*p.bPort7);
  ASSERT_TRUE(c && s);
  std::string gotUp, gotDown;
  std::thread server([&] {
    std::thread w([&] {
      EXPECT_FALSE(s->write(down));
      EXPECT_FALSE(s->closeWrite());
    });
    gotUp = readAll(*s);
    w.join();
    s->close();
  });
  std::thread w([&] {
    EXPECT_FALSE(c->write(up));
    EXPECT_FALSE(c->closeWrite());
  });
  gotDown = readAll(*c);
  w.join();
  server.join();
  c->close();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
  EXPECT_TRUE(c->write("late"));  // after close
  EXPECT_TRUE(eventually([&] { return p.a->streamCount() == 0 && p.b->streamCount() == 0; }));
}

// Streams opened from many threads at once: the peer takes OPENs only in the
// order of their ids, so they must leave in that order.
TEST(Mux, ConcurrentOpensKeepTheLink) {
  auto p = muxPair();
  constexpr int kStreams = 64;
  std::vector<std::shared_ptr<Conn>> accepted;
  std::thread acceptor([&] {
    for (int i = 0; i < kStreams; i++) {
      auto c = p.bPort7->accept();
      if (!c.ok()) return;
      accepted.push_back(*c);
    }
  });
  std::atomic<int> opened{0};
  std::vector<std::thread> openers;
  for (int i = 0; i < kStreams; i++) {
    openers.emplace_back([&] {
      if (auto c = p.a->open(Context::withTimeout(Context::background(), 10s), 7); c.ok()) opened++;
    });
  }
  for (auto& t : openers) t.join();
  EXPECT_EQ(opened.load(), kStreams);
  EXPECT_FALSE(p.b->closed()) << p.b->closeReason().message();
  if (opened.load() < kStreams) p.bPort7->close();
  acceptor.join();
  EXPECT_EQ(accepted.size(), static_cast<size_t>(kStreams));
}

TEST(Mux, SlowStreamDoesNotStallAnother) {
  auto p = muxPair();
  auto slow = openOK(*p.a, 7);
  auto slowPeer = acceptOK(*p.bPort7);
  auto fast = openOK(*p.a, 7);
  auto fastPeer = acceptOK(*p.bPort7);
  ASSERT_TRUE(slow && slowPeer && fast && fastPeer);

  const std::string big = pattern(1 << 20, 3);
  std::atomic<bool> slowDone{false};
  std::thread slowWriter([&] {
    EXPECT_FALSE(slow->write(big));
    slowDone = true;
  });
  // Nobody reads the slow stream; the fast one still moves several windows.
  const std::string data = pattern(4 << 20, 4);
  std::thread fastWriter([&] {
    EXPECT_FALSE(fast->write(data));
    EXPECT_FALSE(fast->closeWrite());
  });
  EXPECT_TRUE(readAll(*fastPeer) == data);
  fastWriter.join();
  EXPECT_FALSE(slowDone.load());  // held at its window, not beyond

  // Reading the slow stream lets its writer finish.
  std::string got;
  char buf[64 << 10];
  while (got.size() < big.size()) {
    auto n = slowPeer->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    got.append(buf, *n);
  }
  slowWriter.join();
  EXPECT_TRUE(slowDone.load());
  EXPECT_TRUE(got == big);
}

TEST(Mux, RefuseResetAndClose) {
  auto p = muxPair();
  // Nothing listens on port 8.
  auto refused = p.a->open(Context::background(), 8);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(kRefused)) << refused.error().message();

  // The responder side opens streams too (even ids).
  auto back = openOK(*p.b, 7);
  auto backPeer = acceptOK(*p.aPort7);
  ASSERT_TRUE(back && backPeer);
  EXPECT_EQ(std::static_pointer_cast<Stream>(back)->id() % 2, 0u);

  // Closing with unread data resets the stream: the writer learns it.
  ASSERT_FALSE(back->write("unread"));
  char one;
  ASSERT_TRUE(backPeer->read(&one, 1).ok());
  backPeer->close();
  Error err;
  ASSERT_TRUE(eventually([&] {
    err = back->write("more");
    return static_cast<bool>(err);
  }));
  EXPECT_NE(err.message().find("reset"), std::string::npos) << err.message();

  // close() wakes a read blocked in another thread.
  auto c = openOK(*p.a, 7);
  auto s = acceptOK(*p.bPort7);
  std::thread t([&] { std::this_thread::sleep_for(20ms); c->close(); });
  auto r = c->read(&one, 1);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kClosed));
  // The peer reads the end of the stream.
  EXPECT_EQ(readAll(*s), "");
}

TEST(Mux, LinkEndFailsItsStreams) {
  auto p = muxPair();
  auto c = openOK(*p.a, 7);
  auto s = acceptOK(*p.bPort7);
  std::thread t([&] { std::this_thread::sleep_for(20ms); p.b->close(Error("gone")); });
  char buf[8];
  auto r = c->read(buf, sizeof buf);  // blocked until the far end goes
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(eventually([&] { return p.a->closed(); }));
  EXPECT_TRUE(s->write("x"));
  auto again = p.a->open(Context::background(), 7);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(kClosed));
}

TEST(Mux, KeepAliveAndIdleClose) {
  MuxSettings st;
  st.deadAfter = 10h;  // apart from the idle rule here
  auto p = muxPair(st);
  auto t0 = std::chrono::steady_clock::now();

  // A PING falls due after 25 s; its PONG counts as hearing from the peer.
  auto before = p.a->lastHeard();
  p.a->tick(t0 + 25s);
  ASSERT_TRUE(eventually([&] { return p.a->lastHeard() > before; }));
  EXPECT_FALSE(p.a->closed());

  // A stream keeps the link from idling; once it is gone the idle clock runs.
  auto c = openOK(*p.a, 7);
  auto s = acceptOK(*p.bPort7);
  p.b->tick(t0 + 5min + 1s);
  EXPECT_FALSE(p.b->closed());
  c->close();
  s->close();
  ASSERT_TRUE(eventually([&] { return p.b->streamCount() == 0; }));
  auto idleFrom = std::chrono::steady_clock::now();
  p.b->tick(idleFrom + 5min - 1s);
  EXPECT_FALSE(p.b->closed());
  p.b->tick(idleFrom + 5min + 1s);
  EXPECT_TRUE(p.b->closed());
  EXPECT_NE(p.b->closeReason().message().find("idle"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return p.a->closed(); }));  // the far end follows
}

TEST(Mux, SilentPeerIsDroppedAfterAMinute) {
  auto p = muxPair();
  auto c = openOK(*p.a, 7);
  auto heard = p.a->lastHeard();
  p.a->tick(heard + 59s);
  EXPECT_FALSE(p.a->closed());
  p.a->tick(heard + 60s);
  EXPECT_TRUE(p.a->closed());
  EXPECT_NE(p.a->closeReason().message().find("nothing heard"), std::string::npos);
  EXPECT_TRUE(c->write("x"));
}

TEST(Mux, OldLinkDrainsThenCloses) {
  MuxSettings st;
  st.maxAge = 1h;
  st.drainGrace = 1h;
  st.deadAfter = 10h;
  auto p = muxPair(st);
  auto c = openOK(*p.a, 7);
  auto s = acceptOK(*p.bPort7);
  auto t0 = std::chrono::steady_clock::now();
  p.a->tick(t0 + 1h);
  EXPECT_TRUE(p.a->draining());
  EXPECT_FALSE(p.a->closed());
  auto refused = p.a->open(Context::background(), 7);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(kClosed));  // new streams go to a new link
  ASSERT_FALSE(c->write("still carried"));
  char buf[32];
  auto n = s->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "still carried");
  c->close();
  s->close();
  ASSERT_TRUE(eventually([&] { return p.a->streamCount() == 0; }));
  p.a->tick(std::chrono::steady_clock::now() + 1s);
  EXPECT_TRUE(p.a->closed());
}

// A peer that breaks the rules: DATA beyond the window resets that stream
// (the link lives on); an OPEN with the wrong side's id ends the link.
TEST(Mux, MisbehavingPeer) {
  auto lp = testing::linkPair();
  auto sink = std::make_shared<PortListener>("10.0.0.2:7", 7);
  auto mux = std::make_shared<Mux>(
      std::move(lp.responder), MuxSettings{},
      [sink](uint16_t, std::string&) -> std::shared_ptr<StreamSink> { return sink; }, "10.0.0.2", "10.0.0.1",
      nullptr);
  mux->start();
  Link& raw = *lp.initiator;
  auto send = [&](const Frame& f) {
    std::string m = frameMessage(f);
    ASSERT_FALSE(raw.send(m));
  };
  auto next = [&]() -> Frame {
    auto m = raw.recv();
    EXPECT_TRUE(m.ok());
    auto f = parseFrame(m.ok() ? *m : "");
    EXPECT_TRUE(f.ok());
    return f.ok() ? *f : Frame{};
  };
  Frame open;
  open.type = FrameType::kOpen;
  open.stream = 1;
  open.port = 7;
  send(open);
  EXPECT_EQ(next().type, FrameType::kAccept);
  auto s = acceptOK(*sink);

  std::string chunk(kMaxData, 'd');
  Frame data;
  data.type = FrameType::kData;
  data.stream = 1;
  data.bytes = chunk;
  size_t sent = 0;
  while (sent + chunk.size() <= kInitialWindow) {
    send(data);
    sent += chunk.size();
  }
  data.bytes = std::string_view(chunk).substr(0, kInitialWindow - sent + 1);  // one byte too many
  send(data);
  Frame rst = next();
  EXPECT_EQ(rst.type, FrameType::kRst);
  EXPECT_EQ(rst.stream, 1u);
  char buf[16];
  EXPECT_FALSE(s->read(buf, sizeof buf).ok());
  EXPECT_FALSE(mux->closed());

  // Ids must be the opener's parity and new.
  open.stream = 1;
  send(open);
  EXPECT_TRUE(eventually([&] { return mux->closed(); }));
  EXPECT_NE(mux->closeReason().message().find("reuses"), std::string::npos) << mux->closeReason().message();
}

}  // namespace
}  // namespace tr::privnet
