// Linux: 127.0.0.0/8 is local as a whole, so loopback aliases need nothing;
// the user at the screen is the user of the active session on seat0.
#include <unistd.h>

#include "agent/console_user.h"
#include "agent/platform.h"

namespace tr::agent {
namespace {

class LinuxPlatform : public Platform {
 public:
  explicit LinuxPlatform(CommandRunner& runner) : runner_(runner) {}

  Error ensureLoopback(const std::string&) override { return Error(); }
  Result<UserAccount> consoleUser() override { return activeSeatUser(runner_); }

  std::string deviceName() override {
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0) return "";
    return host;
  }

 private:
  CommandRunner& runner_;
};

}  // namespace

std::unique_ptr<Platform> newSystemPlatform(CommandRunner& runner) {
  return std::make_unique<LinuxPlatform>(runner);
}

Platform& systemPlatform() {
  static LinuxPlatform platform(systemRunner());
  return platform;
}

}  // namespace tr::agent
