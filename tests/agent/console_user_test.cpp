// Finding the user at the screen and adding loopback aliases, with the
// system commands answered by a recording runner.
#include <gtest/gtest.h>

#include "agent/console_user.h"
#include "agent/loopback_alias.h"

namespace tr::agent {
namespace {

// want: the user name found, or the error's text.
struct UserCase {
  // out is what the system command prints on stdout.
  std::string out, want;
};

TEST(ConsoleUser, OwnerOfTheConsole) {
  const std::string cmd = "/usr/bin/stat -f%Su /dev/console";
  // Surrounding whitespace is trimmed. root, loginwindow and empty output all count as nobody at
  // the screen, and a name the system can't look up gives the user-lookup error.
  UserCase cases[] = {
      {"nobody\n", "nobody"},
      {"  nobody  ", "nobody"},
      {"root\n", "nobody is signed in at the screen"},
      {"loginwindow\n", "nobody is signed in at the screen"},
      {"\n", "nobody is signed in at the screen"},
      {"no-such-user-here\n", "user: unknown user no-such-user-here"},
  };
  for (auto& c : cases) {
    RecordingRunner runner;
    runner.answer(cmd, CommandResult{0, c.out, ""});
    auto u = consoleOwner(runner);
    EXPECT_EQ(u.ok() ? u->name : u.error().message(), c.want) << c.out;
    // Each lookup runs exactly this one command.
    EXPECT_EQ(runner.callLines(), std::vector<std::string>{cmd});
  }
  RecordingRunner failing;
  failing.answer(cmd, CommandResult{1, "", "stat: /dev/console: No such file or directory\n"});
  auto u = consoleOwner(failing);
  ASSERT_FALSE(u.ok());
  // A failing command is reported as program path, exit status, and stderr without its trailing
  // newline.
  EXPECT_EQ(u.error().message(), "/usr/bin/stat: exit status 1: stat: /dev/console: No such file or directory");
}

TEST(ConsoleUser, ActiveSessionOfTheSeat) {
  const std::string seat = "loginctl show-seat seat0 --property=ActiveSession";
  const std::string session = "loginctl show-session 7 --property=Name --property=Class";
  struct {
    std::string seatOut, sessionOut, want;
  } cases[] = {
      {"ActiveSession=7\n", "Name=nobody\nClass=user\n", "nobody"},
      {"ActiveSession=7\n", "Class=user\nName=nobody\n", "nobody"},
      {"ActiveSession=\n", "", "nobody is signed in at the screen"},
      {"ActiveSession=7\n", "Name=gdm\nClass=greeter\n", "nobody is signed in at the screen"},
      {"ActiveSession=7\n", "Name=root\nClass=user\n", "nobody is signed in at the screen"},
      {"ActiveSession=7\n", "Name=no-such-user-here\nClass=user\n", "user: unknown user no-such-user-here"},
  };
  for (auto& c : cases) {
    RecordingRunner runner;
    runner.answer(seat, CommandResult{0, c.seatOut, ""});
    runner.answer(session, CommandResult{0, c.sessionOut, ""});
    auto u = activeSeatUser(runner);
    EXPECT_EQ(u.ok() ? u->name : u.error().message(), c.want) << c.sessionOut;
    if (u.ok()) {
      // A user that is found also comes with a home directory.
      EXPECT_FALSE(u->home.empty());
    }
  }
  RecordingRunner broken;
  broken.answer(seat, CommandResult{1, "", "Failed to connect to bus\n"});
  auto u = activeSeatUser(broken);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "loginctl: exit status 1: Failed to connect to bus");
}

TEST(LoopbackAlias, AddsAMissingAliasOnceWithoutAShell) {
  auto none = [](const std::string&) { return false; };
  RecordingRunner runner;
  EXPECT_FALSE(addLoopbackAlias(runner, "127.0.0.1", none));
  EXPECT_FALSE(addLoopbackAlias(runner, "127.0.0.3", [](const std::string& a) { return a == "127.0.0.3"; }));
  EXPECT_TRUE(runner.calls().empty());

  EXPECT_FALSE(addLoopbackAlias(runner, "127.0.0.3", none));
  ASSERT_EQ(runner.calls().size(), 1u);
  // The alias is added by one direct argv call to ifconfig on lo0, not through a shell.
  EXPECT_EQ(runner.calls()[0], (std::vector<std::string>{"/sbin/ifconfig", "lo0", "alias", "127.0.0.3", "up"}));

  RecordingRunner refusing;
  refusing.answer("/sbin/ifconfig", CommandResult{1, "", "ifconfig: ioctl (SIOCAIFADDR): Operation not permitted\n"});
  // A refusal yields the exit status and the trimmed stderr; a command that can't start yields its
  // start error and a trailing space where the empty stderr goes.
  EXPECT_EQ(addLoopbackAlias(refusing, "127.0.0.3", none).message(),
            "adding loopback address 127.0.0.3: exit status 1 ifconfig: ioctl (SIOCAIFADDR): Operation not permitted");
  RecordingRunner missing;
  missing.fail("/sbin/ifconfig", Error("fork/exec /sbin/ifconfig: no such file or directory"));
  EXPECT_EQ(addLoopbackAlias(missing, "127.0.0.3", none).message(),
            "adding loopback address 127.0.0.3: fork/exec /sbin/ifconfig: no such file or directory ");
}

TEST(LoopbackAlias, FindsAddressesOfThisMachine) {
  EXPECT_TRUE(interfaceHasAddress("127.0.0.1"));
  EXPECT_FALSE(interfaceHasAddress("127.0.0.77"));
}

}  // namespace
}  // namespace tr::agent
