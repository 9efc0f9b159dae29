// This platform's facilities: nothing to do for loopback aliases, the host
// name as the device name, the user of the active seat at the screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/platform.h"

namespace tr::agent {
namespace {

TEST(LinuxPlatform, Facilities) {
  RecordingRunner runner;
  runner.answer("loginctl show-seat seat0 --property=ActiveSession", CommandResult{0, "ActiveSession=c2\n", ""});
  runner.answer("loginctl show-session c2 --property=Name --property=Class",
                CommandResult{0, "Name=nobody\nClass=user\n", ""});
  auto p = newSystemPlatform(runner);
  EXPECT_FALSE(p->ensureLoopback("127.0.0.3"));
  EXPECT_TRUE(runner.calls().empty());

  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(p->deviceName(), host);

  auto u = p->consoleUser();
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->name, "nobody");
}

}  // namespace
}  // namespace tr::agent
