/*
 * Finds the account of the user signed in at the screen by running system commands through a
 * CommandRunner and resolving the printed name with getpwnam_r. outputOf runs one command and
 * turns a nonzero exit into an error; loginctlShow prefixes "loginctl" and parses its Key=Value
 * output. consoleOwner reads the owner of /dev/console, while activeSeatUser asks for seat0's
 * active session and then that session's Name and Class. Both return the kNobody error when only
 * the login screen is present.
 */
#include "agent/console_user.h"

#include <pwd.h>

#include <map>
#include <vector>

#include "common/strings.h"

namespace tr::agent {
namespace {

constexpr const char* kNobody = "nobody is signed in at the screen";

// The standard output of a command that must end with status 0.
Result<std::string> outputOf(CommandRunner& runner, const std::vector<std::string>& argv) {
  auto res = runner.run(Context::background(), argv);
  if (!res.ok()) return res.error();
  if (res->exitCode != 0) {
    std::string detail = trimSpace(res->err);
    // With exit code 1 and empty stderr the message is "loginctl: exit status 1", without a
    // trailing colon.
    return errorf("%s: exit status %d%s%s", argv[0].c_str(), res->exitCode, detail.empty() ? "" : ": ",
                  detail.c_str());
  }
  return res->out;
}

// The Key=Value lines of a loginctl "show-…" command.
Result<std::map<std::string, std::string>> loginctlShow(CommandRunner& runner, std::vector<std::string> args) {
  args.insert(args.begin(), "loginctl");
  auto out = outputOf(runner, args);
  if (!out.ok()) return out.error();
  std::map<std::string, std::string> props;
  for (const std::string& line : split(*out, '\n')) {
    auto eq = line.find('=');
    // Lines without '=' are skipped, and only the first '=' splits, so values may contain '='; a
    // repeated key keeps its last value.
    if (eq != std::string::npos) props[line.substr(0, eq)] = trimSpace(line.substr(eq + 1));
  }
  return props;
}

}  // namespace

Result<UserAccount> lookupAccount(const std::string& name) {
  // If 16384 bytes cannot hold the record's strings, getpwnam_r fails with a nonzero code, which
  // is reported here without a retry.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return sysError("user: lookup username " + name, rc);
  // A zero return with no result means the name has no account.
  if (found == nullptr) return errorf("user: unknown user %s", name.c_str());
  return UserAccount{pw.pw_name, pw.pw_dir, pw.pw_uid, pw.pw_gid};
}

Result<UserAccount> consoleOwner(CommandRunner& runner) {
  auto out = outputOf(runner, {"/usr/bin/stat", "-f%Su", "/dev/console"});
  if (!out.ok()) return out.error();
  std::string name = trimSpace(*out);
  if (name.empty() || name == "root" || name == "loginwindow") return Error(kNobody);
  return lookupAccount(name);
}

Result<UserAccount> activeSeatUser(CommandRunner& runner) {
  auto seat = loginctlShow(runner, {"show-seat", "seat0", "--property=ActiveSession"});
  if (!seat.ok()) return seat.error();
  // operator[] yields an empty string for a missing property, so an absent ActiveSession also
  // counts as nobody signed in.
  const std::string session = (*seat)["ActiveSession"];
  if (session.empty()) return Error(kNobody);
  auto props = loginctlShow(runner, {"show-session", session, "--property=Name", "--property=Class"});
  if (!props.ok()) return props.error();
  const std::string name = (*props)["Name"];
  // A greeter session is the login screen, like macOS's loginwindow.
  if (name.empty() || name == "root" || (*props)["Class"] == "greeter") return Error(kNobody);
  return lookupAccount(name);
}

}  // namespace tr::agent
