// Linux: 127.0.0.0/8 is local as a whole, so loopback aliases need nothing;
// the user at the screen is the user of the active session on seat0.
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "agent/platform.h"
#include "common/strings.h"

namespace tr::agent {
namespace {

Result<std::string> loginctlValue(CommandRunner& runner, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"loginctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = runner.run(Context::background(), argv);
  if (!res.ok()) return res.error();
  if (res->exitCode != 0) {
    std::string detail = trimSpace(res->err);
    return errorf("loginctl: exit status %d%s%s", res->exitCode, detail.empty() ? "" : ": ", detail.c_str());
  }
  return trimSpace(res->out);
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

class LinuxPlatform : public Platform {
 public:
  explicit LinuxPlatform(CommandRunner& runner) : runner_(runner) {}

  Error ensureLoopback(const std::string&) override { return Error(); }

  Result<UserAccount> consoleUser() override {
    auto session = loginctlValue(runner_, {"show-seat", "seat0", "--property=ActiveSession", "--value"});
    if (!session.ok()) return session.error();
    if (session->empty()) return Error("nobody is signed in at the screen");
    auto props = loginctlValue(runner_, {"show-session", *session, "--property=Name", "--property=Class", "--value"});
    if (!props.ok()) return props.error();
    // --value prints the properties one a line, in the order asked for.
    auto lines = split(*props, '\n');
    std::string name = lines.size() > 0 ? trimSpace(lines[0]) : "";
    std::string cls = lines.size() > 1 ? trimSpace(lines[1]) : "";
    // A greeter session is the login screen, like macOS's loginwindow.
    if (name.empty() || name == "root" || cls == "greeter") return Error("nobody is signed in at the screen");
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
  return std::make_unique<LinuxPlatform>(runner);
}

Platform& systemPlatform() {
  static LinuxPlatform platform(systemRunner());
  return platform;
}

}  // namespace tr::agent
