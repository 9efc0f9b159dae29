/*
 * Checks desktop helpers: the device name taken from the host name, the agent program's path next
 * to the app's own, and a first-run marker written once with the version and private modes. It
 * also checks the autostart desktop entry, with its quoted Exec line and its switching on and off.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/fs.h"
#include "common/strings.h"
#include "desktop/app_info.h"
#include "desktop/autostart.h"
#include "desktop/first_run.h"
#include "tests/desktop/test_servers.h"

namespace tr::desktop {
namespace {

using testing::TempDir;

TEST(AppInfo, DeviceNameDropsOneLocalEnding) {
  // Only one exact lower-case .local ending is removed.
  for (auto [host, want] : {std::pair{"Front-Desk.local", "Front-Desk"}, std::pair{"Front-Desk", "Front-Desk"},
                            std::pair{"Front-Desk.LOCAL", "Front-Desk.LOCAL"}, std::pair{".local", ""},
                            std::pair{"a.local.local", "a.local"}, std::pair{"", ""}}) {
    EXPECT_EQ(deviceNameFrom(host), want) << host;
  }
}

TEST(AppInfo, AgentPathBesideTheExecutable) {
  EXPECT_EQ(agentPathFor("/Applications/Tessaroute.app/Contents/MacOS/Tessaroute", "/tmp"),
            "/Applications/Tessaroute.app/Contents/MacOS/tessaroute-agent");
  // A relative executable path is made absolute against the given working directory.
  EXPECT_EQ(agentPathFor("build/desktop/tessaroute", "/home/me/src"), "/home/me/src/build/desktop/tessaroute-agent");
  auto here = agentPath();
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(here->front(), '/');
  EXPECT_TRUE(endsWith(*here, "/tessaroute-agent"));
}

TEST(FirstRun, MarkerWrittenOnceWithTheVersion) {
  TempDir dir;
  AppPaths paths{dir.path + "/config"};
  // True the first time. The marker holds the version, with mode 0600 for the file and 0700 for
  // its folder.
  EXPECT_TRUE(firstRun(paths, "0.2.1"));
  std::string marker = dir.path + "/config/Tessaroute/first-run-done";
  EXPECT_EQ(*readFile(marker), "0.2.1");
  struct stat st;
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path + "/config/Tessaroute").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(firstRun(paths, "0.2.1"));

  // A marker that can't be written: still a first run, and again next time.
  AppPaths blocked{dir.path + "/file"};
  // A plain file sits where the config folder should be, so the marker can't be created.
  ASSERT_FALSE(writeFileAtomic(dir.path + "/file", "", 0600));
  // Failing to write still counts as a first run, every time.
  EXPECT_TRUE(firstRun(blocked, "0.2.1"));
  EXPECT_TRUE(firstRun(blocked, "0.2.1"));
}

TEST(Autostart, DesktopEntryRunsTheAppInTheBackground) {
  struct Case {
    const char *exe, *want;
  } cases[] = {
      {"/opt/Tessaroute/tessaroute", R"("/opt/Tessaroute/tessaroute" --background)"},
      {"/home/a b/100% \"x\"/$t`/\\app", R"("/home/a b/100%% \\"x\\"/\\$t\\`/\\\\app" --background)"},
  };
  // The path is double-quoted and % is doubled. Quote, dollar, backtick and backslash get an
  // escaping backslash, and each of those backslashes is doubled in turn.
  for (const Case& c : cases) EXPECT_EQ(*autostartExecLine(c.exe), c.want) << c.exe;
  // A line break in the path is refused.
  EXPECT_FALSE(autostartExecLine("/tmp/a\nb").ok());

  TempDir dir;
  XdgAutostart a(dir.path + "/config", "/opt/Tessaroute/tessaroute");
  // There is no entry at first; enabling writes the desktop entry under autostart with the Exec
  // line.
  EXPECT_FALSE(*a.enabled());
  ASSERT_FALSE(a.setEnabled(true));
  EXPECT_TRUE(*a.enabled());
  auto entry = readFile(dir.path + "/config/autostart/tessaroute.desktop");
  ASSERT_TRUE(entry.ok());
  EXPECT_NE(entry->find("\nExec=\"/opt/Tessaroute/tessaroute\" --background\n"), std::string::npos);
  ASSERT_FALSE(a.setEnabled(false));
  EXPECT_FALSE(*a.enabled());
  // Disabling when already off still succeeds.
  EXPECT_FALSE(a.setEnabled(false));  // already off
}

}  // namespace
}  // namespace tr::desktop
