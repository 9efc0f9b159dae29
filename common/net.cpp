/*
 * Implements Conn and Listener over blocking POSIX TCP sockets, plus the functions that create
 * them. dialTCP and listenTCP resolve the address, try each result in turn and wrap the first
 * socket that works, otherwise returning the last failure. A Waker self-pipe carries cancellation:
 * dialTCP polls it beside a non-blocking connect, and TcpListener::accept polls it so close() from
 * another thread ends the wait. TcpConn::close() only shuts the socket down and sets closed_, so
 * blocked calls elsewhere return kClosed while the descriptor stays open until destruction.
 */
#include "common/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/strings.h"

namespace tr {
namespace {

// Formats an IPv4 or IPv6 address as host:port through joinHostPort; any other family gives an
// empty string.
std::string sockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    port = ntohs(sin->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    port = ntohs(sin6->sin6_port);
  } else {
    return "";
  }
  return joinHostPort(host, port);
}

// Empty when getsockname fails; the constructors call this once and keep the text.
std::string localOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockAddrText(ss);
}

std::string remoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockAddrText(ss);
}

// Where SO_NOSIGPIPE exists, writing to a closed peer returns EPIPE instead of raising SIGPIPE;
// elsewhere kSendFlags does this on each send.
void setNoSigPipe(int fd) {
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
  (void)fd;
#endif
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

class TcpConn : public Conn {
 public:
  // Addresses are read at construction so they stay available after close(). TCP_NODELAY sends
  // small writes at once.
  explicit TcpConn(int fd) : fd_(fd), local_(localOf(fd)), remote_(remoteOf(fd)) {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setNoSigPipe(fd_);
  }
  ~TcpConn() override { ::close(fd_); }

  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) {
        // After close(), shutdown makes recv return 0. closed_ turns that into kClosed so a local
        // close is told apart from the peer ending the stream.
        if (r == 0 && closed_) return Error("use of closed network connection", kClosed);
        return static_cast<size_t>(r);
      }
      if (errno == EINTR) continue;
      if (closed_) return Error("use of closed network connection", kClosed);
      return sysError("read " + remote_, errno);
    }
  }

  Error write(const char* buf, size_t n) override {
    size_t off = 0;
    while (off < n) {
      // send may take only part of the buffer, so the loop continues from off until all n bytes
      // are out.
      ssize_t w = ::send(fd_, buf + off, n - off, kSendFlags);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (closed_) return Error("use of closed network connection", kClosed);
        return sysError("write " + remote_, errno);
      }
      off += static_cast<size_t>(w);
    }
    return Error();
  }

  Error closeWrite() override {
    if (::shutdown(fd_, SHUT_WR) != 0) return sysError("shutdown " + remote_, errno);
    return Error();
  }

  // shutdown() wakes blocked readers and writers; the descriptor itself is
  // closed only in the destructor, so no other thread can see it reused.
  void close() override {
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  std::string localAddress() const override { return local_; }
  std::string remoteAddress() const override { return remote_; }

 private:
  int fd_;
  // Atomic because close() runs on another thread than the blocked read or write.
  std::atomic<bool> closed_{false};
  std::string local_, remote_;
};

class TcpListener : public Listener {
 public:
  explicit TcpListener(int fd) : fd_(fd), addr_(localOf(fd)) {}
  ~TcpListener() override { ::close(fd_); }

  Result<std::shared_ptr<Conn>> accept() override {
    for (;;) {
      // Checked before each poll, so a close() that came earlier returns at once.
      if (closed_) return Error("accept " + addr_ + ": use of closed network connection", kClosed);
      struct pollfd pfd[2] = {{fd_, POLLIN, 0}, {waker_.fd(), POLLIN, 0}};
      if (::poll(pfd, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return sysError("accept " + addr_, errno);
      }
      // A wake-up after close() loops back to the check above, which returns kClosed.
      if (closed_) continue;
      if (!(pfd[0].revents & POLLIN)) continue;
      // A connection that vanished between poll and accept gives EAGAIN or ECONNABORTED on the
      // non-blocking listener; these are retried, not reported.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return sysError("accept " + addr_, errno);
      }
      ::fcntl(c, F_SETFD, FD_CLOEXEC);
      int fl = ::fcntl(c, F_GETFL);
      ::fcntl(c, F_SETFL, fl & ~O_NONBLOCK);
      return std::shared_ptr<Conn>(std::make_shared<TcpConn>(c));
    }
  }

  void close() override {
    closed_ = true;
    waker_.wake();
  }

  std::string address() const override { return addr_; }

 private:
  int fd_;
  std::string addr_;
  std::atomic<bool> closed_{false};
  Waker waker_;
};

// Close-on-exec keeps the socket out of programs this process spawns.
int newSocket(const addrinfo* ai) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// An empty host passes null to getaddrinfo: with AI_PASSIVE that means every local address,
// otherwise loopback. The caller frees the list with freeaddrinfo.
Result<addrinfo*> resolve(const std::string& host, int port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return errorf("lookup %s: %s", host.c_str(), gai_strerror(rc));
  return res;
}

}  // namespace

// Both ends are non-blocking so wake() never blocks on a full pipe.
Waker::Waker() {
  if (::pipe(fds_) == 0) {
    for (int f : fds_) {
      ::fcntl(f, F_SETFL, O_NONBLOCK);
      ::fcntl(f, F_SETFD, FD_CLOEXEC);
    }
  }
}

Waker::~Waker() {
  for (int f : fds_)
    if (f >= 0) ::close(f);
}

void Waker::wake() {
  char c = 1;
  (void)!::write(fds_[1], &c, 1);
}

// Any colon means IPv6: ("::1", 80) gives "[::1]:80", and ("example.com", 443) gives
// "example.com:443".
std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// "[::1]:8080" gives "::1" and 8080, and ":80" gives an empty host. "::1:80" fails with too many
// colons, and a host with no colon fails for a missing port.
Error splitHostPort(const std::string& hp, std::string& host, int& port) {
  auto bad = [&](const char* why) { return errorf("address %s: %s", hp.c_str(), why); };
  std::string portText;
  if (!hp.empty() && hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos) return bad("missing ']' in address");
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return bad("missing port in address");
    host = hp.substr(1, close - 1);
    portText = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string::npos) return bad("missing port in address");
    if (hp.find(':') != colon) return bad("too many colons in address");
    host = hp.substr(0, colon);
    portText = hp.substr(colon + 1);
  }
  // At most five digits keeps p below 100000, so the loop cannot overflow before the 65535 check.
  // "65536" passes the length test but fails there.
  if (portText.empty() || portText.size() > 5) return bad("invalid port");
  int p = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return bad("invalid port");
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return bad("invalid port");
  port = p;
  return Error();
}

Result<std::shared_ptr<Conn>> dialTCP(const Context& ctx, const std::string& host, int port) {
  std::string target = joinHostPort(host, port);
  if (Error err = ctx.err()) return wrap(err, "dial tcp " + target);
  auto res = resolve(host, port, false);
  if (!res.ok()) return wrap(res.error(), "dial tcp " + target);
  Error last("dial tcp " + target + ": no address");
  Waker waker;
  // While cb lives, ending ctx writes to the waker and interrupts the poll on a pending connect.
  ContextCallback cb = ctx.onDone([&waker] { waker.wake(); });
  for (addrinfo* ai = *res; ai != nullptr; ai = ai->ai_next) {
    int fd = newSocket(ai);
    if (fd < 0) {
      last = sysError("dial tcp " + target, errno);
      continue;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last = sysError("dial tcp " + target, errno);
      ::close(fd);
      continue;
    }
    if (rc != 0) {
      struct pollfd pfd[2] = {{fd, POLLOUT, 0}, {waker.fd(), POLLIN, 0}};
      while (::poll(pfd, 2, -1) < 0 && errno == EINTR) {
      }
      // Cancellation wins even if the connect finished at the same moment.
      if (ctx.done()) {
        ::close(fd);
        ::freeaddrinfo(*res);
        return wrap(ctx.err(), "dial tcp " + target);
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = sysError("dial tcp " + target, soerr);
        ::close(fd);
        continue;
      }
    }
    int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    ::freeaddrinfo(*res);
    return std::shared_ptr<Conn>(std::make_shared<TcpConn>(fd));
  }
  ::freeaddrinfo(*res);
  return last;
}

Result<std::shared_ptr<Listener>> listenTCP(const std::string& host, int port) {
  std::string where = joinHostPort(host, port);
  auto res = resolve(host, port, true);
  if (!res.ok()) return wrap(res.error(), "listen tcp " + where);
  Error last("listen tcp " + where + ": no address");
  for (addrinfo* ai = *res; ai != nullptr; ai = ai->ai_next) {
    int fd = newSocket(ai);
    if (fd < 0) {
      last = sysError("listen tcp " + where, errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A bind or listen failure keeps its error and tries the next resolved address.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      last = sysError("listen tcp " + where, errno);
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    ::freeaddrinfo(*res);
    return std::shared_ptr<Listener>(std::make_shared<TcpListener>(fd));
  }
  ::freeaddrinfo(*res);
  return last;
}

}  // namespace tr
