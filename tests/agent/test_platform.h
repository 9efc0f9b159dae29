// A stand-in for the agent's platform facilities: records loopback aliases
// instead of adding them and reports a chosen user at the screen, whose home
// is normally a temporary directory.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/platform.h"

namespace tr::agent {

class FakePlatform : public Platform {
 public:
  Error ensureLoopback(const std::string& addr) override;
  Result<UserAccount> consoleUser() override;
  std::string deviceName() override { return "test-mac"; }

  // Nobody at the screen until a user is set.
  void setUser(const std::string& name, const std::string& home);
  void clearUser();
  void failLoopback(Error err);
  std::vector<std::string> loopbacks();

 private:
  std::mutex mu_;
  std::vector<std::string> loopbacks_;
  Error loopbackErr_;
  std::optional<UserAccount> user_;
};

}  // namespace tr::agent
