// Shortcut names and places on the Desktop of the user at the screen, and
// their removal.
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/setup_unix.h"
#include "common/fs.h"
#include "tests/agent/test_platform.h"

namespace tr::agent {
namespace {

// Runs of whitespace, including tabs, newlines and Unicode spaces, and the path characters / and
// :, become single spaces, and the ends are trimmed. An empty result becomes the fallback name.
// Each invalid byte becomes U+FFFD, and DEL is kept.
TEST(SafeName, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Acme Dental", "Acme Dental"},
      {"  Front\tdesk  ", "Front desk"},
      {"Main\nServer", "Main Server"},
      {"a/b:c", "a b c"},
      {"/:/::", "Tessaroute"},
      {"", "Tessaroute"},
      {" \u00a0\u3000 ", "Tessaroute"},          // Unicode spaces only
      {"Caf\u00e9\u2003Sol", "Caf\u00e9 Sol"},   // an em space splits like any other
      {"x\x7fy", "x\x7fy"},                      // DEL stays
      {"bad\xff\xfe", "bad\ufffd\ufffd"},        // bytes that are not UTF-8
      {"Zahnarzt M\u00fcller & S\u00f6hne", "Zahnarzt M\u00fcller & S\u00f6hne"},
  };
  for (auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.in;
}

// Each test gets a temporary home with a Desktop folder and a fake screen user whose home is that
// folder.
class Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("shortcuts");
    ASSERT_TRUE(d.ok());
    home = *d;
    desktop = joinPath(home, "Desktop");
    ASSERT_FALSE(mkdirAll(desktop, 0700));
    platform.setUser("ann", home);
  }
  void TearDown() override { removeAll(home); }

  // A branch membership whose server name and business name feed the shortcut's file name.
  Membership member(const std::string& server, const std::string& business) {
    Membership m;
    m.ID = "acme-1";
    m.Role = "branch";
    m.BusinessName = business;
    m.config.ServerName = server;
    return m;
  }

  FakePlatform platform;
  std::string home, desktop;
};

// The file name is "<server> - <business>.rdp". An empty server becomes "Main server" and an empty
// business the fallback name. Both pass through safeName, so "../../etc/x" cannot climb out of the
// Desktop.
TEST_F(Shortcuts, PathOnTheDesktopOfTheUserAtTheScreen) {
  struct {
    std::string server, business, file;
  } cases[] = {
      {"Front PC", "Acme Dental", "Front PC - Acme Dental.rdp"},
      {"", "Acme Dental", "Main server - Acme Dental.rdp"},
      {"../../etc/x", "a/b", ".. .. etc x - a b.rdp"},
      {"PC", "", "PC - Tessaroute.rdp"},
  };
  for (auto& c : cases) {
    auto p = branchShortcutPath(platform, member(c.server, c.business));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p, joinPath(desktop, c.file));
  }
  // A screen user with an empty home is an error naming that user; no screen user at all is a
  // different error.
  platform.setUser("ghost", "");
  EXPECT_EQ(branchShortcutPath(platform, member("PC", "Acme")).error().message(), "user ghost has no home folder");
  platform.clearUser();
  auto p = branchShortcutPath(platform, member("PC", "Acme"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "nobody is signed in at the screen");
}

TEST_F(Shortcuts, RemovalTouchesOnlyThatFile) {
  std::string mine = joinPath(desktop, "Main server - Acme.rdp");
  std::string other = joinPath(desktop, "Main server - Beta.rdp");
  ASSERT_FALSE(writeFileAtomic(mine, "x", 0644));
  ASSERT_FALSE(writeFileAtomic(other, "x", 0644));
  // Only the shortcut for the named business is deleted; a sibling for another business stays.
  removeBranchShortcuts(platform, member("", "Acme"));
  EXPECT_FALSE(pathExists(mine));
  EXPECT_TRUE(pathExists(other));
  // Removing a shortcut that no longer exists returns nothing to check and must leave everything
  // as it is.
  removeBranchShortcuts(platform, member("", "Acme"));  // already gone: nothing to report
}

// The Desktop belongs to the user; a link planted there must not lead the
// administrator's removal into another folder.
TEST_F(Shortcuts, DesktopLinkIsNotFollowed) {
  std::string elsewhere = joinPath(home, "elsewhere");
  ASSERT_FALSE(mkdirAll(elsewhere, 0700));
  std::string victim = joinPath(elsewhere, "Main server - Acme.rdp");
  ASSERT_FALSE(writeFileAtomic(victim, "x", 0644));
  ASSERT_FALSE(removeAll(desktop));
  // Desktop is now a symbolic link to another folder holding a file with the very name removal
  // looks for.
  ASSERT_EQ(::symlink(elsewhere.c_str(), desktop.c_str()), 0);
  removeBranchShortcuts(platform, member("", "Acme"));
  EXPECT_TRUE(pathExists(victim));
}

}  // namespace
}  // namespace tr::agent
