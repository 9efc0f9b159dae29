// macOS: extra loopback addresses are aliases on lo0 added with ifconfig;
// the user at the screen is the owner of /dev/console.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "agent/platform.h"
#include "common/strings.h"

namespace tr::agent {
namespace {

// Whether one of the interfaces already carries addr. An unreadable list
// counts as "not there": adding an alias twice does no harm.
bool hasAddress(const std::string& addr) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr && addr == text) found = true;
  }
  ::freeifaddrs(list);
  return found;
}

Error commandFailure(const Result<CommandResult>& res) {
  if (!res.ok()) return res.error();
  if (res->exitCode != 0) return errorf("exit status %d", res->exitCode);
  return Error();
}

Result<UserAccount> lookupAccount(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return sysError("user: lookup username " + name, rc);
  if (found == nullptr) return errorf("user: unknown user %s", name.c_str());
  return UserAccount{pw.pw_name, pw.pw_dir, pw.pw_uid, pw.pw_gid};
}

class DarwinPlatform : public Platform {
 public:
  explicit DarwinPlatform(CommandRunner& runner) : runner_(runner) {}

  Error ensureLoopback(const std::string& addr) override {
    if (addr == "127.0.0.1") return Error();
    if (hasAddress(addr)) return Error();
    // The argument vector goes to the program as it is: no shell sees it.
    auto res = runner_.run(Context::background(), {"/sbin/ifconfig", "lo0", "alias", addr, "up"});
    if (Error err = commandFailure(res)) {
      std::string output = res.ok() ? trimSpace(res->out + res->err) : "";
      return errorf("adding loopback address %s: %s %s", addr.c_str(), err.message().c_str(), output.c_str());
    }
    return Error();
  }

  Result<UserAccount> consoleUser() override {
    auto res = runner_.run(Context::background(), {"/usr/bin/stat", "-f%Su", "/dev/console"});
    if (Error err = commandFailure(res)) return err;
    std::string name = trimSpace(res->out);
    if (name.empty() || name == "root" || name == "loginwindow") return Error("nobody is signed in at the screen");
    return lookupAccount(name);
  }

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
