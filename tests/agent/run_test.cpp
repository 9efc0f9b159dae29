// The real tessaroute-agent program: `run` on a temporary directory and a
// free port serves the API, `status` prints what a person would read,
// `admin join` and `admin leave` (as root) go through the API to the
// in-process portal, and a termination signal ends the service with 0.
#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/api_client.h"
#include "common/fs.h"
#include "common/net.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/version.h"
#include "tests/agent/test_api.h"

// Used to copy the test's own environment into the spawned service.
extern char** environ;

namespace tr::agent {
namespace {

using namespace std::chrono_literals;

std::string agentBinary() {
  auto exe = executablePath();
  if (!exe.ok()) return "";
  // <build>/tests/agent/<test> → <build>/agent/tessaroute-agent
  std::string path = joinPath(dirName(dirName(dirName(*exe))), "agent/tessaroute-agent");
  return pathExists(path) ? path : "";
}

// Binds port 0 so the system picks a port, reads the port back and closes the listener. Returns 0
// when binding fails.
int freePort() {
  auto ln = listenTCP("127.0.0.1", 0);
  if (!ln.ok()) return 0;
  std::string host;
  int port = 0;
  (void)splitHostPort((*ln)->address(), host, port);
  (*ln)->close();
  return port;
}

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    binary = agentBinary();
    if (binary.empty()) GTEST_SKIP() << "tessaroute-agent is not built next to the tests";
    auto d = makeTempDir("run");
    ASSERT_TRUE(d.ok());
    root = *d;
    dir = joinPath(root, "agent");
    addr = "127.0.0.1:" + std::to_string(freePort());
    // The child commands get the address through env, and the in-process apiCall gets it through
    // the ScopedEnv, so both reach the same service.
    env = {{"TESSAROUTE_DIR", dir}, {"TESSAROUTE_API", addr}};
    apiEnv = std::make_unique<ScopedEnv>("TESSAROUTE_API", addr);
  }
  void TearDown() override {
    // Services still on the list are killed and reaped, so no child outlives the test.
    for (pid_t pid : services) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!root.empty()) (void)removeAll(root);
  }

  // Starts `run` with its output in a file of its own.
  pid_t startService(const std::string& name) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string outPath = joinPath(root, name + ".out");
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // stderr is duplicated onto the opened stdout, so both streams land in <name>.out.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    // The test's directory and address are appended after the inherited variables.
    envs.push_back("TESSAROUTE_DIR=" + dir);
    envs.push_back("TESSAROUTE_API=" + addr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    char run[] = "run";
    char* argv[] = {binary.data(), run, nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    services.push_back(pid);
    return pid;
  }
  // Sends SIGTERM and gives the exit code (-1 when it did not end in time).
  int terminate(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    // Polls with WNOHANG for up to 10s. The pid is dropped from services first, so TearDown does
    // not kill it again.
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    std::erase(services, pid);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    // A service ended by a signal rather than by exit also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  CommandResult agentCommand(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandOptions o;
    o.env = env;
    auto r = runCommand(Context::withTimeout(Context::background(), 90s), argv, o);
    EXPECT_TRUE(r.ok());
    // When the command cannot be run at all, the result has exit code -1 and empty output.
    return r.ok() ? *r : CommandResult{-1, "", ""};
  }
  std::string log() {
    auto t = readFile(joinPath(dir, "agent.log"));
    return t.ok() ? *t : "";
  }

  std::string binary, root, dir, addr;
  std::map<std::string, std::string> env;
  std::unique_ptr<ScopedEnv> apiEnv;
  std::vector<pid_t> services;
};

TEST_F(Run, ServesStatusAndEndsOnTermination) {
  // Before any service runs, status exits 1 and names the stopped service on stderr.
  CommandResult stopped = agentCommand({"status"});
  EXPECT_EQ(stopped.exitCode, 1);
  EXPECT_EQ(stopped.err, "Tessaroute: the Tessaroute service isn't running\n");

  pid_t pid = startService("first");
  ASSERT_TRUE(eventually([] { return !apiCall("GET", "/api/status", "", nullptr, nullptr); }, 20s)) << log();
  CommandResult status = agentCommand({"status"});
  EXPECT_EQ(status.exitCode, 0);
  statusResponse st;
  ASSERT_FALSE(apiCallInto("GET", "/api/status", "", nullptr, st));
  // The expected output is built from the DeviceName the running service reports, so the host's
  // name is not hard-coded.
  EXPECT_EQ(status.out, "Tessaroute " + std::string(kVersion) + " on " + st.DeviceName + "\nNot part of any business yet.\n");

  // A second service cannot have the port; it says so and stays up.
  pid_t second = startService("second");
  // Both services share dir, so the second one's bind failure appears in the same agent.log. A
  // WNOHANG result of 0 shows it is still running.
  ASSERT_TRUE(eventually([&] { return log().find(" local API: listen tcp " + addr) != std::string::npos; }, 20s)) << log();
  EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0);
  EXPECT_EQ(terminate(second), 0);

  struct stat sd {};
  ASSERT_EQ(::stat(dir.c_str(), &sd), 0);
  EXPECT_EQ(sd.st_mode & 0777, 0700u);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(terminate(pid), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  // Every line carries the local date and time.
  for (const std::string& line : split(trimSpace(log()), '\n')) {
    ASSERT_GE(line.size(), 20u);
    EXPECT_EQ(line[4], '/') << line;
    EXPECT_EQ(line[13], ':') << line;
    EXPECT_EQ(line[19], ' ') << line;
  }
}

TEST_F(Run, AdministratorJoinAndLeaveThroughTheRunningService) {
  // The admin join and leave commands are refused to users other than root, so the test is skipped
  // for them.
  if (::geteuid() != 0) GTEST_SKIP() << "the administrator commands need root";
  TestPortal portal;
  joinResponse a;
  a.SiteID = 7;
  a.SiteName = "Front desk";
  a.Role = "branch";
  a.Hostname = "front-desk";
  a.BusinessID = "Acme";
  a.BusinessName = "Acme Dental";
  a.LoginServer = "http://127.0.0.1:1";
  a.AuthKey = "tskey-once";
  a.AgentSecret = "agent-secret";
  a.config.ServerAddress = "100.64.0.1";
  a.config.ServerName = "HEAD-PC";
  portal.setJoinAnswer(a);

  pid_t pid = startService("service");
  ASSERT_TRUE(eventually([] { return !apiCall("GET", "/api/status", "", nullptr, nullptr); }, 20s)) << log();

  // The running service has this program's version: nothing is installed.
  CommandResult join = agentCommand({"admin", "join", "--business", "Acme", "--code", "1", "--name", "Mac",
                                     "--portal", portal.url()});
  EXPECT_EQ(join.exitCode, 0) << join.out << join.err;
  EXPECT_TRUE(startsWith(join.out, R"({"membership":{"id":"acme-7",)")) << join.out;
  // The join result is a single JSON line: its only newline is the last character.
  EXPECT_EQ(join.out.find('\n'), join.out.size() - 1);
  EXPECT_EQ(portal.count(TestPortal::kJoin), 1u);

  CommandResult status = agentCommand({"status"});
  EXPECT_NE(status.out.find("\nAcme Dental (Acme)\n  this device: Front desk, branch\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("  main server: HEAD-PC 100.64.0.1, Remote Desktop at "), std::string::npos);

  CommandResult leave = agentCommand({"admin", "leave", "--id", "acme-7"});
  EXPECT_EQ(leave.exitCode, 0) << leave.out << leave.err;
  EXPECT_EQ(leave.out, "{\"ok\":true}\n");
  EXPECT_EQ(portal.count(TestPortal::kLeave), 1u);

  auto token = readFile(joinPath(dir, "admin.token"));
  ASSERT_TRUE(token.ok());
  // The admin token appears neither in the log nor in the join output, and the saved state is
  // 0600.
  EXPECT_EQ(log().find(*token), std::string::npos);
  EXPECT_EQ(join.out.find(*token), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(joinPath(dir, "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(terminate(pid), 0);
}

}  // namespace
}  // namespace tr::agent
