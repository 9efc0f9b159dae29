// One running copy per user: the first copy holds a lock file and listens on
// a local socket beside it in the user's runtime directory; a later launch
// finds the lock taken, sends its request over the socket ("show") and ends.
// Both files are named after the app's identifier.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/net.h"

namespace tr::desktop {

inline constexpr const char* kAppIdentifier = "com.zelkor.tessaroute";

// The user's private runtime directory: $XDG_RUNTIME_DIR on Linux, the
// per-user temporary folder on macOS, else privateDirUnder() of /tmp.
Result<std::string> userRuntimeDir();
// "<base>/tessaroute-<uid>", created with mode 0700; refused unless it is a
// real directory owned by this user that nobody else can enter.
Result<std::string> privateDirUnder(const std::string& base);

class SingleInstance {
 public:
  // Answers one request line with one reply line (no line feeds in either).
  using Handler = std::function<std::string(const std::string& request)>;

  // Takes "<dir>/<id>.lock". When another process holds it, the result is a
  // secondary instance that can only send(); otherwise this process is the
  // primary and listens on "<dir>/<id>.sock" at once, so a later launch can
  // connect even before serve() starts answering.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::string& dir, const std::string& id);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const { return listenFd_ >= 0; }
  const std::string& socketPath() const { return socketPath_; }

  // Primary only: answers requests on a thread of its own, one at a time,
  // until this object is destroyed.
  void serve(Handler handler);

  // Secondary only: sends a request to the running copy and waits for its
  // reply. The primary may still be starting, so a missing socket is retried
  // until the timeout.
  Result<std::string> send(const std::string& request, std::chrono::milliseconds timeout) const;

 private:
  SingleInstance() = default;
  void acceptLoop(const Handler& handler);
  void answer(int fd, const Handler& handler);

  int lockFd_ = -1;
  int listenFd_ = -1;
  std::string socketPath_;
  std::unique_ptr<Waker> waker_;
  std::thread thread_;
};

}  // namespace tr::desktop
