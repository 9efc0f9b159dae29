/*
 * Checks the file helpers and the logger. An atomic write must replace the target whole with the
 * given mode, whatever sits at the temporary name, even a symlink. Errors must name the operation
 * and the path. Log lines written from many threads must stay whole, and the log moves to a .old
 * file only when it is above the size limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/fs.h"
#include "common/log.h"

namespace tr {
namespace {

// Gives each test a fresh temporary directory and removes it with its contents on destruction.
struct TempDir {
  std::string path = *makeTempDir("tr-test-");
  ~TempDir() { (void)removeAll(path); }
};

TEST(Fs, AtomicWriteReplacesWholeWithMode) {
  TempDir d;
  std::string p = joinPath(d.path, "state.json");
  // These helpers return an Error that is falsy on success, hence ASSERT_FALSE.
  ASSERT_FALSE(writeFileAtomic(p, "old", 0600));
  // A stale temporary from an interrupted write must neither block the next write nor be left
  // behind.
  std::ofstream(p + ".tmp") << "leftover from a crash";
  ASSERT_FALSE(writeFileAtomic(p, "new", 0600));
  EXPECT_EQ(*readFile(p), "new");
  EXPECT_FALSE(pathExists(p + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Fs, AtomicWriteRefusesALinkedTemporary) {
  TempDir d;
  std::string p = joinPath(d.path, "f");
  std::string target = joinPath(d.path, "elsewhere");
  std::ofstream(target) << "keep";
  // A symlink planted at the temporary name is replaced, never followed.
  ASSERT_EQ(::symlink(target.c_str(), (p + ".tmp").c_str()), 0);
  ASSERT_FALSE(writeFileAtomic(p, "data", 0600));
  // The file the link pointed to keeps its contents.
  EXPECT_EQ(*readFile(target), "keep");
  EXPECT_EQ(*readFile(p), "data");
}

TEST(Fs, ErrorsNameTheOperation) {
  auto r = readFile("/nonexistent/x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kNotExist));
  EXPECT_EQ(r.error().message(), "open /nonexistent/x: No such file or directory");
}

TEST(Log, LinesHaveTheStampAndNeverMix) {
  TempDir d;
  {
    Logger log(d.path);
    // Output to standard error is turned off, so only the file collects the lines.
    log.setStderr(nullptr);
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&log, i] {
        for (int j = 0; j < 200; ++j) log.logf("[m-%d] line %d", i, j);
      });
    for (auto& t : ts) t.join();
  }
  std::ifstream in(joinPath(d.path, "agent.log"));
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[m-\d\] line \d+)");
  int n = 0;
  for (std::string l; std::getline(in, l); ++n) ASSERT_TRUE(std::regex_match(l, line)) << l;
  // 8 threads times 200 lines is 1600, so no line was lost or merged with another.
  EXPECT_EQ(n, 1600);
  struct stat st {};
  ::stat(joinPath(d.path, "agent.log").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, RotatesOnlyAboveFiveMiB) {
  TempDir d;
  std::string p = joinPath(d.path, "agent.log");
  // A file exactly at the limit must not rotate; one byte more must.
  for (long long size : {Logger::kRotateAbove, Logger::kRotateAbove + 1}) {
    (void)removeAll(p + ".old");
    // Empties the log from the previous round. On the first round the file doesn't exist yet,
    // which also passes.
    ASSERT_EQ(::truncate(p.c_str(), 0) == 0 || !pathExists(p), true);
    { std::ofstream(p) << std::string(static_cast<size_t>(size), 'x'); }
    { Logger log(d.path); }
    EXPECT_EQ(pathExists(p + ".old"), size > Logger::kRotateAbove) << size;
  }
}

}  // namespace
}  // namespace tr
