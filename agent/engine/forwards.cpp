// Local port forwards. A branch listens on its own loopback address and
// carries each connection through the node to the main server; the main
// server listens on the node (private network only) and hands connections
// to the same port on this machine.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/engine/engine.h"
#include "common/strings.h"

namespace tr::agent {
namespace {

constexpr size_t kCopyBlock = 64 * 1024;

// Copies src to dst until src ends, then passes the end on (half-close), so
// the other direction keeps flowing until its own source ends.
void copyHalf(Conn& dst, Conn& src) {
  std::unique_ptr<char[]> buf(new char[kCopyBlock]);
  for (;;) {
    auto n = src.read(buf.get(), kCopyBlock);
    if (!n.ok() || *n == 0) break;
    if (dst.write(buf.get(), *n)) break;
  }
  if (dst.closeWrite()) dst.close();
}

void serveConn(const Context& ctx, const std::string& where, std::shared_ptr<Conn> in, const DialFunc& dial,
               const LogFunc& logf, std::chrono::milliseconds dialTimeout) {
  // Ending the loop's context (the runner stopping) ends the connection too;
  // without it a quiet connection would keep its tasks forever.
  ContextCallback stopIn = ctx.onDone([in] { in->close(); });
  Result<std::shared_ptr<Conn>> out = [&]() -> Result<std::shared_ptr<Conn>> {
    // The deadline covers only the set-up, never the connection's later use.
    Context dctx = Context::withTimeout(ctx, dialTimeout);
    return dial(dctx);
  }();
  if (!out.ok()) {
    if (logf) logf(strprintf("forward to %s: %s", where.c_str(), out.error().message().c_str()));
    in->close();
    return;
  }
  std::shared_ptr<Conn> far = *out;
  ContextCallback stopOut = ctx.onDone([far] { far->close(); });
  pipe(in, far);
  far->close();
  in->close();
}

// The listener that a forward keeps: closing it returns only once its accept
// loop has let go and the socket is released, so that re-applying the same
// ports binds the same addresses again at once.
class OwnedListener : public Listener {
 public:
  explicit OwnedListener(std::shared_ptr<Listener> inner) : inner_(std::move(inner)), addr_(inner_->address()) {}

  Result<std::shared_ptr<Conn>> accept() override {
    std::shared_ptr<Listener> ln;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!inner_ || closing_) return Error("accept " + addr_ + ": use of closed network connection", kClosed);
      ln = inner_;
      ++accepting_;
    }
    auto c = ln->accept();
    ln.reset();
    {
      std::lock_guard<std::mutex> g(mu_);
      --accepting_;
    }
    cv_.notify_all();
    return c;
  }

  void close() override {
    std::shared_ptr<Listener> ln;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!inner_) return;
      closing_ = true;
      ln = inner_;
    }
    ln->close();
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return accepting_ == 0; });
    inner_.reset();
    lk.unlock();
    ln.reset();  // the last reference: the socket goes now
  }

  std::string address() const override { return addr_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Listener> inner_;
  const std::string addr_;
  int accepting_ = 0;
  bool closing_ = false;
};

// One forward to open: where it listens (on the node for a main server,
// on this Mac for a branch), what it dials, and its status texts.
struct forwardPlan {
  bool onNode = false;
  std::string listenHost;  // this Mac's side (branch)
  int listenPort = 0;      // the node's port (server) or the local one (branch)
  std::string dialTarget;  // "host:port" through the node (branch) or on this Mac (server)
  Forward texts;
};

std::vector<forwardPlan> planForwards(const Membership& m) {
  std::vector<forwardPlan> plans;
  const bool branch = m.Role == "branch";
  const std::string host = loopbackHost(m.Slot);
  for (int64_t p : m.config.Ports) {
    if (p < 1 || p > 65535) continue;
    const int port = static_cast<int>(p);
    forwardPlan f;
    if (branch) {
      if (m.config.ServerAddress.empty()) continue;
      f.listenHost = host;
      f.listenPort = localPortFor(p);
      f.dialTarget = joinHostPort(m.config.ServerAddress, port);
      f.texts.Listen = joinHostPort(host, f.listenPort);
      f.texts.Target = strprintf("%s (%s)", f.dialTarget.c_str(), m.config.ServerName.c_str());
    } else if (m.Role == "server") {
      f.onNode = true;
      f.listenPort = port;
      f.dialTarget = joinHostPort("127.0.0.1", port);
      f.texts.Listen = strprintf("private network :%d", port);
      f.texts.Target = f.dialTarget;
    } else {
      continue;
    }
    plans.push_back(std::move(f));
  }
  return plans;
}

}  // namespace

std::string loopbackHost(int64_t slot) {
  if (slot <= 0) return "127.0.0.1";
  return strprintf("127.0.0.%lld", static_cast<long long>(slot + 1));
}

int localPortFor(int64_t p) {
  if (p == 3389) return 13389;
  if (p <= 55534) return static_cast<int>(p + 10000);
  return static_cast<int>(p);
}

void pipe(std::shared_ptr<Conn> a, std::shared_ptr<Conn> b) {
  // One direction on a task of its own, the other on the caller's: pipe
  // returns once both have ended, with no time limit on either.
  std::thread back;
  try {
    back = std::thread([a, b] { copyHalf(*a, *b); });
  } catch (const std::system_error&) {
    // Out of threads: this connection cannot be carried.
    a->close();
    b->close();
    return;
  }
  copyHalf(*b, *a);
  back.join();
}

void acceptLoop(const Context& ctx, std::shared_ptr<Listener> ln, DialFunc dial, LogFunc logf) {
  acceptLoop(ctx, std::move(ln), std::move(dial), std::move(logf), std::chrono::seconds(20));
}

void acceptLoop(const Context& ctx, std::shared_ptr<Listener> ln, DialFunc dial, LogFunc logf,
                std::chrono::milliseconds dialTimeout) {
  const std::string where = ln->address();
  // The connections' tasks belong to the loop: it returns only after they
  // have all ended, so nothing it started outlives it.
  TaskGroup conns;
  {
    ContextCallback stop = ctx.onDone([ln] { ln->close(); });
    for (;;) {
      auto c = ln->accept();
      if (!c.ok()) break;
      std::shared_ptr<Conn> in = *c;
      try {
        conns.go([ctx, where, in, &dial, &logf, dialTimeout] { serveConn(ctx, where, in, dial, logf, dialTimeout); });
      } catch (const std::system_error& e) {
        // Out of threads: refuse this connection, keep serving the next.
        if (logf) logf(strprintf("forward to %s: %s", where.c_str(), e.what()));
        in->close();
      }
    }
  }
  conns.wait();
}

void Engine::closeListeners(const runnerPtr& r) {
  std::vector<std::shared_ptr<Listener>> old;
  {
    std::lock_guard<std::mutex> g(mu);
    old.swap(r->listeners);
    r->status.Forwards = List<Forward>();
  }
  for (auto& ln : old) ln->close();
  // Once the runner is stopping, its connections end with its stop signal:
  // wait for every forward task so none outlives the runner.
  if (r->ctx.done()) r->forwardTasks->wait();
}

Error Engine::applyForwards(const Context& ctx, const runnerPtr& r, const Membership& m) {
  closeListeners(r);
  std::shared_ptr<PrivateNode> node;
  {
    std::lock_guard<std::mutex> g(mu);
    node = r->srv;
  }
  if (!node) return Error("not online");

  std::vector<std::string> problems;
  if (m.Role == "branch") {
    if (Error err = platform().ensureLoopback(loopbackHost(m.Slot))) problems.push_back(err.message());
  }
  std::vector<std::shared_ptr<Listener>> listeners;
  List<Forward> forwards;
  for (const forwardPlan& f : planForwards(m)) {
    auto opened = f.onNode ? node->listen(f.listenPort) : listenTCP(f.listenHost, f.listenPort);
    if (!opened.ok()) {
      const std::string& why = opened.error().message();
      problems.push_back(f.onNode ? strprintf("port %d: %s", f.listenPort, why.c_str())
                                  : strprintf("%s: %s", f.texts.Listen.c_str(), why.c_str()));
      continue;
    }
    DialFunc dial;
    if (f.onNode) {
      dial = [port = f.listenPort](const Context& c) { return dialTCP(c, "127.0.0.1", port); };
    } else {
      dial = [node, target = f.dialTarget](const Context& c) { return node->dial(c, target); };
    }
    auto ln = std::make_shared<OwnedListener>(*opened);
    try {
      r->forwardTasks->go([ctx, ln, dial, logf = log_, timeout = opts_.dialTimeout] {
        acceptLoop(ctx, ln, dial, logf, timeout);
      });
    } catch (const std::system_error& e) {
      ln->close();
      problems.push_back(strprintf("%s: %s", f.texts.Listen.c_str(), e.what()));
      continue;
    }
    listeners.push_back(std::move(ln));
    forwards.push_back(f.texts);
  }

  {
    std::lock_guard<std::mutex> g(mu);
    r->listeners = std::move(listeners);
    r->status.Forwards = std::move(forwards);
  }
  if (problems.empty()) return Error();
  std::string text;
  for (size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
  return Error(text);
}

}  // namespace tr::agent
