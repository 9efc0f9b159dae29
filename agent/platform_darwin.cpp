// macOS: extra loopback addresses are aliases on lo0 added with ifconfig;
// the user at the screen is the owner of /dev/console.
#include <unistd.h>

#include "agent/console_user.h"
#include "agent/loopback_alias.h"
#include "agent/platform.h"

namespace tr::agent {
namespace {

class DarwinPlatform : public Platform {
 public:
  explicit DarwinPlatform(CommandRunner& runner) : runner_(runner) {}

  Error ensureLoopback(const std::string& addr) override { return addLoopbackAlias(runner_, addr); }
  Result<UserAccount> consoleUser() override { return consoleOwner(runner_); }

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
  return std::make_unique<DarwinPlatform>(runner);
}

Platform& systemPlatform() {
  static DarwinPlatform platform(systemRunner());
  return platform;
}

}  // namespace tr::agent
