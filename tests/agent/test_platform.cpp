/*
 * FakePlatform stands in for platform calls. It records each loopback address requested and
 * returns the error set by failLoopback (an empty Error until then). It reports the user set by
 * setUser as the one at the screen. All of its state is guarded by one mutex, because engine
 * threads and the test call it concurrently.
 */
#include "tests/agent/test_platform.h"

namespace tr::agent {

Error FakePlatform::ensureLoopback(const std::string& addr) {
  std::lock_guard<std::mutex> g(mu_);
  // The address is recorded even when the configured error is returned.
  loopbacks_.push_back(addr);
  return loopbackErr_;
}

Result<UserAccount> FakePlatform::consoleUser() {
  std::lock_guard<std::mutex> g(mu_);
  // Without a set user, consoleUser fails, just as when no one is signed in.
  if (!user_) return Error("nobody is signed in at the screen");
  return *user_;
}

void FakePlatform::setUser(const std::string& name, const std::string& home) {
  std::lock_guard<std::mutex> g(mu_);
  user_ = UserAccount{name, home, 501, 20};
}

void FakePlatform::clearUser() {
  std::lock_guard<std::mutex> g(mu_);
  user_.reset();
}

void FakePlatform::failLoopback(Error err) {
  std::lock_guard<std::mutex> g(mu_);
  loopbackErr_ = std::move(err);
}

std::vector<std::string> FakePlatform::loopbacks() {
  std::lock_guard<std::mutex> g(mu_);
  return loopbacks_;
}

}  // namespace tr::agent
