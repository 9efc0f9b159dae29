/*
 * Keeps one copy per user with an exclusive flock on a lock file and a Unix stream socket beside
 * it. claim makes the process primary or secondary by whether it gets the lock. Only a primary
 * binds the socket and gets a Waker. serve starts a thread whose acceptLoop answers one client at
 * a time. The destructor wakes and joins that thread before it removes the socket and drops the
 * lock. send runs in a secondary. Every request and reply is a single line ended by a line feed.
 */
#include "desktop/shell_instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/strings.h"

namespace tr::desktop {

namespace {

constexpr size_t kMaxLine = 64 * 1024;
// A client that connects and then says nothing must not hold up the next one.
constexpr int kRequestTimeoutMs = 2000;

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL, which memcpy copies along with it.
  if (path.size() >= sizeof addr.sun_path) return errorf("socket path too long: %s", path.c_str());
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Reads up to a line feed; false on end, error, time-out or an overlong line.
bool readLine(int fd, std::string& line, int timeoutMs) {
  line.clear();
  char buf[4096];
  for (;;) {
    // The timeout bounds each wait for data, not the whole line, so a client that sends a few
    // bytes at a time can take longer.
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buf, static_cast<size_t>(n));
    size_t nl = line.find('\n');
    if (nl != std::string::npos) {
      // Bytes after the first line feed are dropped, since each connection carries one request.
      line.resize(nl);
      return true;
    }
    // The check comes after appending, so a line can reach kMaxLine plus one 4096-byte read before
    // it is refused.
    if (line.size() > kMaxLine) return false;
  }
}

// Neither end may die of SIGPIPE when the other has gone.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

int unixSocket() {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  // Close-on-exec keeps the socket out of processes the app starts.
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    // send may write only part of the data, so the loop resumes at the offset; zero or an error
    // other than EINTR gives false.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string oneLine(std::string s) {
  for (char& c : s) {
    // A line feed inside a request or reply would split it, so each one becomes a space.
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

Result<std::string> privateDirUnder(const std::string& base) {
  // Under /tmp, uid 501 gives /tmp/tessaroute-501; an existing directory is accepted only if the
  // checks below pass.
  std::string dir = strprintf("%s/tessaroute-%u", base.c_str(), static_cast<unsigned>(getuid()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir " + dir, errno);
  struct stat st{};
  // lstat does not follow links, so a symlink at this name fails the directory test.
  if (lstat(dir.c_str(), &st) != 0) return sysError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 0077) != 0) {
    return errorf("%s is not a private directory of this user", dir.c_str());
  }
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& dir, const std::string& id) {
  std::unique_ptr<SingleInstance> inst(new SingleInstance());
  std::string lockPath = dir + "/" + id + ".lock";
  inst->socketPath_ = dir + "/" + id + ".sock";
  auto addr = socketAddress(inst->socketPath_);
  if (!addr.ok()) return addr.error();

  inst->lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (inst->lockFd_ < 0) return sysError("open " + lockPath, errno);
  if (flock(inst->lockFd_, LOCK_EX | LOCK_NB) != 0) {
    // The secondary keeps listenFd_ at -1 and gets no Waker, so primary() is false and serve does
    // nothing.
    if (errno == EWOULDBLOCK) return inst;  // another copy runs
    return sysError("lock " + lockPath, errno);
  }

  // We hold the lock, so a socket file left here belongs to a copy that died.
  unlink(inst->socketPath_.c_str());
  int fd = unixSocket();
  if (fd < 0) return sysError("socket", errno);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    Error err = sysError("bind " + inst->socketPath_, errno);
    close(fd);
    return err;
  }
  // Mode 0600 limits connections to this user.
  chmod(inst->socketPath_.c_str(), 0600);
  if (listen(fd, 8) != 0) {
    Error err = sysError("listen " + inst->socketPath_, errno);
    close(fd);
    return err;
  }
  inst->listenFd_ = fd;
  inst->waker_ = std::make_unique<Waker>();
  return inst;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    // The thread waits in poll with no timeout, so it must be woken first or the join would never
    // return.
    waker_->wake();
    thread_.join();
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    // The socket file goes before the lock is released, so a copy that takes the lock next cannot
    // lose its new socket to this unlink.
    unlink(socketPath_.c_str());
  }
  if (lockFd_ >= 0) close(lockFd_);  // releases the lock; the file stays for the next copy
}

void SingleInstance::serve(Handler handler) {
  if (!primary() || thread_.joinable()) return;
  thread_ = std::thread([this, h = std::move(handler)] { acceptLoop(h); });
}

void SingleInstance::acceptLoop(const Handler& handler) {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {waker_->fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A readable waker ends the loop even when a connection is also pending.
    if (fds[1].revents != 0) return;
    int fd = accept(listenFd_, nullptr, nullptr);
    // A failed accept is skipped and the loop waits again.
    if (fd < 0) continue;
    answer(fd, handler);
    close(fd);
  }
}

void SingleInstance::answer(int fd, const Handler& handler) {
  std::string request;
  if (!readLine(fd, request, kRequestTimeoutMs)) return;
  writeAll(fd, oneLine(handler(request)) + "\n");
}

Result<std::string> SingleInstance::send(const std::string& request, std::chrono::milliseconds timeout) const {
  auto addr = socketAddress(socketPath_);
  if (!addr.ok()) return addr.error();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time stops at zero, because a negative poll timeout would wait without limit.
    return static_cast<int>(std::max<int64_t>(0, ms.count()));
  };
  for (;;) {
    int fd = unixSocket();
    if (fd < 0) return sysError("socket", errno);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      int e = errno;
      close(fd);
      // The running copy may hold the lock but not yet listen.
      if ((e == ENOENT || e == ECONNREFUSED) && left() > 0) {
        // A retry comes every 20 ms, so a 5-second limit allows about 250 attempts.
        usleep(20 * 1000);
        continue;
      }
      return sysError("connect " + socketPath_, e);
    }
    std::string reply;
    bool ok = writeAll(fd, oneLine(request) + "\n") && readLine(fd, reply, left());
    close(fd);
    // A failed write, a time-out and a closed connection all give this same error.
    if (!ok) return Error("the running copy of Tessaroute did not answer");
    return reply;
  }
}

}  // namespace tr::desktop
