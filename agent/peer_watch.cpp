/*
 * Finds the served request's TCP socket by scanning this process's descriptors for one whose local
 * and peer ports match, then watches it on its own thread. The thread polls that socket together
 * with the stop waker. A hangup, an error or an orderly close by the client cancels the context. A
 * stop signal, newly arrived data or a failed poll ends the watch without cancelling.
 */
#include "agent/peer_watch.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace tr::agent {
namespace {

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// The descriptor of the TCP connection between the two ports, or -1.
int findConnection(int localPort, int remotePort) {
  rlimit lim{};
  int maxFd = 4096;
  // Scans up to the soft descriptor limit; an unlimited limit, or one of 65536 or more, falls back
  // to scanning 4096 descriptors.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 65536) {
    maxFd = static_cast<int>(lim.rlim_cur);
  }
  for (int fd = 0; fd < maxFd; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Descriptors that are closed, or are not connected sockets, fail one of these two calls and
    // are skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (portOf(local) == localPort && portOf(peer) == remotePort) return fd;
  }
  return -1;
}

}  // namespace

peerWatch::peerWatch(Context ctx, int localPort, int remotePort) : ctx_(std::move(ctx)) {
  if (localPort <= 0 || remotePort <= 0) return;
  int fd = findConnection(localPort, remotePort);
  if (fd >= 0) thread_ = std::thread([this, fd] { watch(fd); });
}

peerWatch::~peerWatch() {
  if (thread_.joinable()) {
    stop_.wake();
    thread_.join();
  }
}

void peerWatch::watch(int fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if (p[0].revents & (POLLHUP | POLLERR)) break;
    if (p[0].revents & POLLIN) {
      char c;
      // Peeking leaves any byte in place for the server to read.
      ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) break;      // the client closed its side
      if (n > 0) return;      // it sent more; that is the server's to read
      if (errno != EAGAIN && errno != EINTR) break;
    }
  }
  ctx_.cancel();
}

}  // namespace tr::agent
