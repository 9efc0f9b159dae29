// The administrator token file: made once from the secure random source,
// private from the first byte, kept across restarts, replaced when too short,
// and read back with its own message when permission is lacking.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/admin_token.h"
#include "common/fs.h"
#include "common/strings.h"

namespace tr::agent {
namespace {

class AdminToken : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("admin-token");
    ASSERT_TRUE(d.ok());
    root = *d;
    dir = joinPath(root, "a/agent");
  }
  void TearDown() override { (void)removeAll(root); }
  std::string tokenFile() { return joinPath(dir, "admin.token"); }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::string root, dir;
};

TEST_F(AdminToken, MadeOncePrivateAndKept) {
  ::umask(0);  // the modes must not depend on the caller's umask
  auto first = ensureAdminToken(dir);
  ::umask(022);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*readFile(tokenFile()), *first);  // no newline
  EXPECT_EQ(modeOf(tokenFile()), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);

  auto again = ensureAdminToken(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  auto read = readAdminToken(dir);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, *first);

  // Another directory gets another token.
  auto other = ensureAdminToken(joinPath(root, "other"));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *first);
}

TEST_F(AdminToken, ShortTokensAreReplacedLongOnesKeptWhateverTheirAlphabet) {
  ASSERT_FALSE(mkdirAll(dir, 0700));
  struct Case {
    std::string content;
    bool kept;
  } cases[] = {
      {std::string(31, 'x') + "\n", false},
      {"", false},
      {"   \n", false},
      {std::string(32, 'Z'), true},
      {"  " + std::string(40, '#') + "\n", true},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(writeFileAtomic(tokenFile(), c.content, 0644));
    auto t = ensureAdminToken(dir);
    ASSERT_TRUE(t.ok());
    if (c.kept) {
      EXPECT_EQ(*t, trimSpace(c.content));
      EXPECT_EQ(*readFile(tokenFile()), c.content);  // left as it was
    } else {
      EXPECT_EQ(t->size(), 64u);
      EXPECT_EQ(*readFile(tokenFile()), *t);
      EXPECT_EQ(modeOf(tokenFile()), 0600u);  // a readable old file does not leave its mode behind
    }
  }
}

TEST_F(AdminToken, ReadingFailures) {
  auto missing = readAdminToken(dir);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(kNotExist));
  EXPECT_NE(missing.error().message().find("admin.token"), std::string::npos);

  ASSERT_TRUE(ensureAdminToken(dir).ok());
  // As another user the file cannot be read. The check runs in a child that
  // gives up root, or directly when the tests do not run as root.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && ::setuid(65534) != 0) _exit(3);
    auto r = readAdminToken(dir);
    std::string msg = r.ok() ? "read" : r.error().message();
    (void)!::write(fds[1], msg.data(), msg.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(msg, "administrator permission is needed");
}

TEST_F(AdminToken, MakingFailsWhenTheDirectoryCannotBeMade) {
  ASSERT_FALSE(writeFileAtomic(joinPath(root, "file"), "x", 0600));
  auto t = ensureAdminToken(joinPath(root, "file/agent"));
  EXPECT_FALSE(t.ok());
}

}  // namespace
}  // namespace tr::agent
