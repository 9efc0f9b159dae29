// The per-user launch agent that macOS falls back to for launch at sign-in:
// its property list and its file, in a temporary home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/fs.h"
#include "desktop/shell_launch_agent.h"

namespace tr::desktop {
namespace {

TEST(LaunchAgent, PropertyListRunsTheAppInTheBackgroundOnceAtLoad) {
  // The &, < and > in the executable path must come out as XML entities. The program gets
  // --background, runs at load and is not kept alive.
  std::string plist = launchAgentPlist("com.zelkor.tessaroute", "/Applications/R&D <Tools>/Tessaroute.app/Contents/MacOS/Tessaroute");
  EXPECT_EQ(plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.zelkor.tessaroute</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Applications/R&amp;D &lt;Tools&gt;/Tessaroute.app/Contents/MacOS/Tessaroute</string>\n"
            "\t\t<string>--background</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<false/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(LaunchAgent, OnWritesTheDefinitionAndOffRemovesIt) {
  auto home = makeTempDir("tr-launch-agent");
  ASSERT_TRUE(home.ok());
  // The LaunchAgents directory does not exist in the fresh home, so setEnabled(true) has to create
  // it.
  std::string dir = *home + "/Library/LaunchAgents";
  LaunchAgentAutostart agent(dir, "com.zelkor.tessaroute", "/Applications/Tessaroute.app/Contents/MacOS/Tessaroute");
  EXPECT_EQ(agent.plistPath(), dir + "/com.zelkor.tessaroute.plist");
  EXPECT_FALSE(*agent.enabled());

  // setEnabled returns an Error that is false on success; enabled() returns a result, read here
  // with *.
  ASSERT_FALSE(agent.setEnabled(true));
  EXPECT_TRUE(*agent.enabled());
  struct stat st{};
  ASSERT_EQ(stat(agent.plistPath().c_str(), &st), 0);
  // The written definition has mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_NE(readFile(agent.plistPath())->find("<string>--background</string>"), std::string::npos);
  // Turning it on again succeeds, and turning it off when it is already off is no error.
  ASSERT_FALSE(agent.setEnabled(true));  // again: still one definition

  ASSERT_FALSE(agent.setEnabled(false));
  EXPECT_FALSE(*agent.enabled());
  EXPECT_FALSE(agent.setEnabled(false));  // already off is no error

  // An empty directory makes both calls fail: enabled() returns an error, and setEnabled returns a
  // true Error.
  LaunchAgentAutostart noHome("", "com.zelkor.tessaroute", "/x");
  EXPECT_FALSE(noHome.enabled().ok());
  EXPECT_TRUE(noHome.setEnabled(true));
  (void)removeAll(*home);
}

}  // namespace
}  // namespace tr::desktop
