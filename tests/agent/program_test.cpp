// The service program in-process: the start-up order and what each step
// leaves behind, failures that are only logged, and stopping at any moment
// of the start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/api_client.h"
#include "agent/program.h"
#include "common/fs.h"
#include "tests/agent/test_api.h"

namespace tr::agent {
namespace {

using namespace std::chrono_literals;

// Gives the permission bits, including setuid, setgid and sticky, or 0 when stat fails, so a
// missing path never matches an expected mode.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mkdirAll(rig.dir, 0755));
    logger = std::make_unique<Logger>(rig.dir);
    // With stderr set to null, log lines reach only agent.log in rig.dir, which is what log()
    // reads.
    logger->setStderr(nullptr);
  }
  std::unique_ptr<program> make(const std::string& addr = "127.0.0.1:0") {
    ProgramOptions o;
    o.address = [addr] { return addr; };
    o.api.version = "9.9.9";
    o.api.deviceName = [] { return std::string("mac"); };
    o.stopGrace = 2s;
    return std::make_unique<program>(rig.dir, std::make_unique<Engine>(rig.dir, logger->func(), rig.options()),
                                     *logger, o);
  }
  // Waits until prog's API accepts connections and points the client at it.
  int listening(program& prog) {
    EXPECT_TRUE(eventually([&] { return prog.api() != nullptr; }));
    if (prog.api() == nullptr || !prog.api()->waitListening(10s)) return 0;
    // The ScopedEnv is held in the fixture, so apiCall keeps reaching the bound port until the
    // test ends.
    env = std::make_unique<ScopedEnv>("TESSAROUTE_API", "127.0.0.1:" + std::to_string(prog.api()->port()));
    return prog.api()->port();
  }
  std::string log() {
    auto t = readFile(joinPath(rig.dir, "agent.log"));
    return t.ok() ? *t : "";
  }

  EngineRig rig;
  std::unique_ptr<Logger> logger;
  std::unique_ptr<ScopedEnv> env;
};

TEST_F(Program, StartUpProtectsMakesTheTokenStartsAndServes) {
  rig.writeState({rig.member("acme", 1)});
  auto prog = make();
  ASSERT_FALSE(prog->Start());
  int port = listening(*prog);
  ASSERT_NE(port, 0);
  // After Start the directory is 0700, and the token and log files are 0600.
  EXPECT_EQ(modeOf(rig.dir), 0700u);
  EXPECT_EQ(modeOf(joinPath(rig.dir, "admin.token")), 0600u);
  EXPECT_EQ(modeOf(joinPath(rig.dir, "agent.log")), 0600u);
  statusResponse st;
  ASSERT_FALSE(apiCallInto("GET", "/api/status", "", nullptr, st));
  EXPECT_EQ(st.Version, "9.9.9");
  ASSERT_EQ(st.Memberships.size(), 1u);  // the engine was started
  EXPECT_NE(log().find(" Tessaroute service 9.9.9 listening on http://127.0.0.1:0\n"), std::string::npos) << log();

  // Joining works with the token the start-up made.
  auto token = readFile(joinPath(rig.dir, "admin.token"));
  ASSERT_TRUE(token.ok());
  json::Writer leave{{"id", "acme-1"}};
  EXPECT_FALSE(apiCall("POST", "/api/leave", *token, &leave, nullptr));
  // The admin token sent with the leave call must never be written to the log.
  EXPECT_EQ(log().find(*token), std::string::npos);

  ASSERT_FALSE(prog->Stop());
  EXPECT_EQ(apiCall("GET", "/api/status", "", nullptr, nullptr).message(), kServiceNotRunning);
  // After Stop the API refuses calls and the engine has closed every node it opened.
  EXPECT_EQ(rig.net.openNodes(), 0);
}

TEST_F(Program, UnreadableStateIsLoggedAndTheAPIStillServes) {
  ASSERT_FALSE(writeFileAtomic(joinPath(rig.dir, "state.json"), "{not json", 0600));
  auto prog = make();
  ASSERT_FALSE(prog->Start());
  ASSERT_NE(listening(*prog), 0);
  statusResponse st;
  EXPECT_FALSE(apiCallInto("GET", "/api/status", "", nullptr, st));
  EXPECT_TRUE(st.Memberships.empty());
  // The broken state is only logged under "start: " and is left on disk as it was.
  EXPECT_NE(log().find(" start: "), std::string::npos) << log();
  EXPECT_EQ(*readFile(joinPath(rig.dir, "state.json")), "{not json");
  EXPECT_FALSE(prog->Stop());
}

TEST_F(Program, ASecondServiceOnTheSamePortLogsAndKeepsRunning) {
  auto first = make();
  ASSERT_FALSE(first->Start());
  int port = listening(*first);
  ASSERT_NE(port, 0);

  EngineRig other;
  Logger otherLog(other.dir);
  otherLog.setStderr(nullptr);
  ProgramOptions o;
  o.address = [port] { return "127.0.0.1:" + std::to_string(port); };
  program second(other.dir, std::make_unique<Engine>(other.dir, otherLog.func(), other.options()), otherLog, o);
  // Start succeeds even though the port is taken. The bind failure shows up only in the second
  // service's own log.
  ASSERT_FALSE(second.Start());
  ASSERT_TRUE(eventually([&] {
    auto t = readFile(joinPath(other.dir, "agent.log"));
    return t.ok() && t->find(" local API: listen tcp 127.0.0.1:" + std::to_string(port)) != std::string::npos;
  }));
  // The first one still answers; the second one stops cleanly.
  EXPECT_FALSE(apiCall("GET", "/api/status", "", nullptr, nullptr));
  EXPECT_FALSE(second.Stop());
  EXPECT_FALSE(first->Stop());
}

TEST_F(Program, StopAtAnyMomentOfTheStartUp) {
  // Never started: only the engine is stopped.
  EXPECT_FALSE(make()->Stop());
  // Stopped while serve is somewhere in its start-up: it ends, and nothing
  // is left listening or running.
  for (int i = 0; i < 20; ++i) {
    auto prog = make("127.0.0.1:0");
    ASSERT_FALSE(prog->Start());
    // Odd rounds wait 200·i microseconds (200, 600, up to 3800) to stop at different moments of
    // the startup, while even rounds stop at once.
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(prog->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    if (APIServer* api = prog->api()) {
      // waitListening with 0ms answers at once, so false means nothing is left listening.
      EXPECT_FALSE(api->waitListening(0ms));
    }
  }
}

TEST(ProtectDir, MakesAndTightensTheDirectory) {
  auto d = makeTempDir("protect");
  ASSERT_TRUE(d.ok());
  std::string dir = joinPath(*d, "a/b");
  // protectDir creates the missing parents, tightens an existing 0755 directory back to 0700, and
  // fails when a path component is a regular file.
  ASSERT_FALSE(protectDir(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_FALSE(protectDir(dir));
  EXPECT_EQ(modeOf(dir), 0700u);
  ASSERT_FALSE(writeFileAtomic(joinPath(*d, "file"), "x", 0600));
  EXPECT_TRUE(protectDir(joinPath(*d, "file/sub")));
  (void)removeAll(*d);
}

}  // namespace
}  // namespace tr::agent
