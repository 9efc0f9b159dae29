// Local port forwards. A branch listens on its own loopback address and
// carries each connection through the node to the main server; the main
// server listens on the node (private network only) and hands connections
// to the same port on this machine.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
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

std::string bracketed(const std::string& host, int64_t port) {
  return joinHostPort(host, static_cast<int>(port));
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
  std::thread back([a, b] { copyHalf(*a, *b); });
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
      conns.go([ctx, where, in = *c, &dial, &logf, dialTimeout] {
        serveConn(ctx, where, in, dial, logf, dialTimeout);
      });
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

  const std::string host = loopbackHost(m.Slot);
  const bool branch = m.Role == "branch";
  const bool server = m.Role == "server";
  std::vector<std::string> problems;
  if (branch) {
    if (Error err = platform().ensureLoopback(host)) problems.push_back(err.message());
  }

  std::vector<std::shared_ptr<Listener>> listeners;
  List<Forward> forwards;
  LogFunc logf = log_;
  auto timeout = opts_.dialTimeout;
  auto start = [&](std::shared_ptr<Listener> inner, DialFunc dial) {
    auto ln = std::make_shared<OwnedListener>(std::move(inner));
    r->forwardTasks->go([ctx, ln, dial = std::move(dial), logf, timeout] { acceptLoop(ctx, ln, dial, logf, timeout); });
    listeners.push_back(std::move(ln));
  };

  for (int64_t p : m.config.Ports) {
    if (p < 1 || p > 65535) continue;
    if (branch) {
      if (m.config.ServerAddress.empty()) continue;
      std::string listen = bracketed(host, localPortFor(p));
      auto ln = listenTCP(host, localPortFor(p));
      if (!ln.ok()) {
        problems.push_back(strprintf("%s: %s", listen.c_str(), ln.error().message().c_str()));
        continue;
      }
      std::string target = bracketed(m.config.ServerAddress, p);
      start(*ln, [node, target](const Context& c) { return node->dial(c, target); });
      forwards.push_back(Forward{listen, strprintf("%s (%s)", target.c_str(), m.config.ServerName.c_str())});
    } else if (server) {
      auto ln = node->listen(static_cast<int>(p));
      if (!ln.ok()) {
        problems.push_back(strprintf("port %lld: %s", static_cast<long long>(p), ln.error().message().c_str()));
        continue;
      }
      int port = static_cast<int>(p);
      start(*ln, [port](const Context& c) { return dialTCP(c, "127.0.0.1", port); });
      forwards.push_back(Forward{strprintf("private network :%d", port), bracketed("127.0.0.1", port)});
    }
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
