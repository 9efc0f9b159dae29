// How this platform finds the user at the screen (the active session of
// seat0), with loginctl answered by a recording runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/platform.h"

namespace tr::agent {
namespace {

TEST(LinuxPlatform, ConsoleUserFromTheActiveSeatSession) {
  const std::string seat = "loginctl show-seat seat0 --property=ActiveSession";
  const std::string session = "loginctl show-session 7 --property=Name --property=Class";
  struct {
    std::string seatOut, sessionOut, want;  // want: a user name, or the error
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
    auto p = newSystemPlatform(runner);
    auto u = p->consoleUser();
    if (u.ok()) {
      EXPECT_EQ(u->name, c.want);
      EXPECT_FALSE(u->home.empty());
    } else {
      EXPECT_EQ(u.error().message(), c.want);
    }
  }

  RecordingRunner broken;
  broken.answer(seat, CommandResult{1, "", "Failed to connect to bus\n"});
  auto u = newSystemPlatform(broken)->consoleUser();
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "loginctl: exit status 1: Failed to connect to bus");
}

TEST(LinuxPlatform, LoopbackNeedsNothingAndDeviceNameIsTheHostName) {
  RecordingRunner runner;
  auto p = newSystemPlatform(runner);
  EXPECT_FALSE(p->ensureLoopback("127.0.0.3"));
  EXPECT_TRUE(runner.calls().empty());
  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(p->deviceName(), host);
}

}  // namespace
}  // namespace tr::agent
