// One running copy per user: the lock, the socket beside it, and what a
// later launch sees, with real sockets in a temporary runtime directory.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>

#include "common/fs.h"
#include "desktop/shell_instance.h"

namespace tr::desktop {
namespace {

using namespace std::chrono_literals;

struct RuntimeDir {
  // Each test gets its own temporary directory, removed on destruction, so lock and socket files
  // never carry over between tests.
  RuntimeDir() { path = *makeTempDir("tr-shell-instance"); }
  ~RuntimeDir() { (void)removeAll(path); }
  std::string path;
};

std::unique_ptr<SingleInstance> claim(const std::string& dir) {
  // Records a test failure with the error's message when claim fails, and returns null in that
  // case.
  auto inst = SingleInstance::claim(dir, kAppIdentifier);
  EXPECT_TRUE(inst.ok()) << inst.error().message();
  return inst.ok() ? std::move(*inst) : nullptr;
}

TEST(SingleInstance, ASecondLaunchReachesTheFirstAndGetsItsAnswer) {
  RuntimeDir dir;
  auto first = claim(dir.path);
  // The first claim in an empty directory is primary, and its socket file is named from the app
  // identifier.
  ASSERT_TRUE(first->primary());
  EXPECT_EQ(first->socketPath(), dir.path + "/com.zelkor.tessaroute.sock");
  std::atomic<int> shows{0};
  first->serve([&](const std::string& req) {
    if (req == "show") shows++;
    return req == "show" ? "ok" : "unknown request";
  });

  // A later claim in the same directory is not primary; its send reaches the first copy's serve
  // handler and returns the handler's reply.
  auto second = claim(dir.path);
  ASSERT_FALSE(second->primary());
  auto reply = second->send("show", 5s);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "ok");
  EXPECT_EQ(shows, 1);
  // Line feeds in a request cannot smuggle in a second request.
  reply = second->send("nonsense\nshow", 5s);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, "unknown request");
  EXPECT_EQ(shows, 1);

  struct stat st{};
  // The socket must have no group or other permission bits.
  ASSERT_EQ(stat(first->socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(SingleInstance, TheNextCopyTakesOverWhenTheFirstEnds) {
  RuntimeDir dir;
  auto first = claim(dir.path);
  ASSERT_TRUE(first->primary());
  // Destroying the primary removes its socket file, so the next claim becomes primary.
  first.reset();
  EXPECT_FALSE(pathExists(dir.path + "/com.zelkor.tessaroute.sock"));
  auto next = claim(dir.path);
  EXPECT_TRUE(next->primary());
}

TEST(SingleInstance, ASocketLeftByACrashedCopyIsReplaced) {
  RuntimeDir dir;
  std::string sock = dir.path + "/com.zelkor.tessaroute.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  // Binding creates the socket file, and closing the descriptor leaves that file with nothing
  // listening. Claim must still become primary and serve on the same path.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // the file stays, nobody listens
  auto first = claim(dir.path);
  ASSERT_TRUE(first->primary());
  first->serve([](const std::string&) { return "ok"; });
  auto second = claim(dir.path);
  auto reply = second->send("show", 5s);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
}

TEST(SingleInstance, ACopyThatHoldsTheLockButNeverListensIsReportedNotWaitedFor) {
  RuntimeDir dir;
  int lock = open((dir.path + "/com.zelkor.tessaroute.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // The lock is taken from outside with flock, so claim sees another copy and is not primary even
  // though nothing listens.
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  auto second = claim(dir.path);
  ASSERT_FALSE(second->primary());
  auto start = std::chrono::steady_clock::now();
  auto reply = second->send("show", 300ms);
  EXPECT_FALSE(reply.ok());
  // send must give up within about its 300 ms budget; the 5 s bound leaves room for slow machines
  // but catches an unbounded wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  close(lock);
}

TEST(SingleInstance, ASilentClientDoesNotBlockTheNextLaunch) {
  RuntimeDir dir;
  auto first = claim(dir.path);
  first->serve([](const std::string&) { return "ok"; });
  int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, first->socketPath().c_str());
  // This connection never sends anything; the second launch's request must still be answered
  // within its 10 s budget.
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto second = claim(dir.path);
  auto reply = second->send("show", 10s);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(*reply, "ok");
  close(silent);
}

TEST(SingleInstance, AnOverlongSocketPathIsAnError) {
  // The directory path alone is 125 characters, longer than a Unix socket address can hold on
  // common platforms, so claim must fail.
  std::string deep = "/tmp/" + std::string(120, 'x');
  EXPECT_FALSE(SingleInstance::claim(deep, kAppIdentifier).ok());
}

TEST(RuntimeDir, APrivateDirectoryIsMadeAndAnUnsafeOneRefused) {
  RuntimeDir base;
  // The first call creates the directory with mode 0700, and a second call accepts the same
  // directory.
  auto dir = privateDirUnder(base.path);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  struct stat st{};
  ASSERT_EQ(lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(privateDirUnder(base.path).ok());  // again: the same one

  // Widening the mode to 0755, or replacing the directory with a symbolic link, makes
  // privateDirUnder refuse it.
  chmod(dir->c_str(), 0755);
  EXPECT_FALSE(privateDirUnder(base.path).ok());
  rmdir(dir->c_str());
  ASSERT_EQ(symlink("/tmp", dir->c_str()), 0);  // someone planted a link
  EXPECT_FALSE(privateDirUnder(base.path).ok());
}

}  // namespace
}  // namespace tr::desktop
