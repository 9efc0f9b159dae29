// Linux: 127.0.0.0/8 is local as a whole, so loopback aliases need nothing;
// the user at the screen is the user of the active session on seat0.
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "agent/platform.h"
#include "common/strings.h"

namespace tr::agent {
namespace {

// The named properties of a loginctl "show-…" command, from its Key=Value lines.
Result<std::map<std::string, std::string>> loginctlShow(CommandRunner& runner, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"loginctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = runner.run(Context::background(), argv);
  if (!res.ok()) return res.error();
  if (res->exitCode != 0) {
    std::string detail = trimSpace(res->err);
    return errorf("loginctl: exit status %d%s%s", res->exitCode, detail.empty() ? "" : ": ", detail.c_str());
  }
  std::map<std::string, std::string> props;
  for (const std::string& line : split(res->out, '\n')) {
    auto eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = trimSpace(line.substr(eq + 1));
  }
  return props;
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
    auto seat = loginctlShow(runner_, {"show-seat", "seat0", "--property=ActiveSession"});
    if (!seat.ok()) return seat.error();
    const std::string session = (*seat)["ActiveSession"];
    if (session.empty()) return Error("nobody is signed in at the screen");
    auto props = loginctlShow(runner_, {"show-session", session, "--property=Name", "--property=Class"});
    if (!props.ok()) return props.error();
    const std::string name = (*props)["Name"];
    // A greeter session is the login screen, like macOS's loginwindow.
    if (name.empty() || name == "root" || (*props)["Class"] == "greeter")
      return Error("nobody is signed in at the screen");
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
