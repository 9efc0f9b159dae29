/*
 * Checks that commands run directly without a shell and report standard output, standard error and
 * the exit code, that they take input, and that they end when their context does.
 */
#include "common/process.h"

#include <gtest/gtest.h>

namespace tr {
namespace {

using namespace std::chrono_literals;

TEST(Process, RunsWithoutAShell) {
  // Shell syntax arrives as literal arguments, so echo prints it unchanged with its own line feed.
  auto r = runCommand(Context::background(), {"echo", "$HOME; rm -rf /", "a b"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "$HOME; rm -rf / a b\n");
  EXPECT_EQ(r->exitCode, 0);
}

TEST(Process, ReportsExitCodeStderrAndInput) {
  // A nonzero exit is a result, not an error.
  auto r = runCommand(Context::background(), {"sh", "-c", "cat; echo oops >&2; exit 3"}, {.input = "fed"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "fed");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exitCode, 3);
}

TEST(Process, MissingProgramIsAnErrorAndContextKills) {
  EXPECT_FALSE(runCommand(Context::background(), {"/nonexistent/program"}).ok());
  Context ctx = Context::withTimeout(Context::background(), 50ms);
  auto start = std::chrono::steady_clock::now();
  // The 50ms timeout kills sleep 30 long before it would end.
  auto r = runCommand(ctx, {"sleep", "30"});
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace tr
