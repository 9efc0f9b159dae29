// The service managers with recorded commands in a temporary directory: the
// exact launchd property list, launchctl's error rules, the systemd unit
// and its commands, and the run loop that waits for a termination signal.
#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>
#include <thread>

#include "agent/service_launchd.h"
#include "agent/service_systemd.h"
#include "common/fs.h"

namespace tr::agent {
namespace {

// Each test gets its own temporary directory as the definition folder and a runner that records
// commands instead of running them.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = makeTempDir("services");
    ASSERT_TRUE(d.ok());
    dir = *d;
  }
  void TearDown() override { (void)removeAll(dir); }
  std::string dir;
  RecordingRunner runner;
};

TEST_F(Services, PropertyListKeysInOrderAndEscaped) {
  // The definition's keys come out in alphabetical order, and the executable path with spaces is
  // written as it stands.
  ServiceDefinition d = serviceDefinition("/Library/Application Support/Tessaroute/bin/tessaroute-agent");
  EXPECT_EQ(launchdPlist(d),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "  <dict>\n"
            "    <key>Disabled</key>\n    <false/>\n"
            "    <key>KeepAlive</key>\n    <true/>\n"
            "    <key>Label</key>\n    <string>TessarouteAgent</string>\n"
            "    <key>ProgramArguments</key>\n    <array>\n"
            "      <string>/Library/Application Support/Tessaroute/bin/tessaroute-agent</string>\n"
            "      <string>run</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key>\n    <true/>\n"
            "    <key>SessionCreate</key>\n    <false/>\n"
            "    <key>StandardErrorPath</key>\n    <string>/var/log/TessarouteAgent.err.log</string>\n"
            "    <key>StandardOutPath</key>\n    <string>/var/log/TessarouteAgent.out.log</string>\n"
            "  </dict>\n"
            "</plist>\n");
  d.executable = "/tmp/a&b<c>\"d'e";
  std::string escaped = launchdPlist(d);
  // All five XML special characters are replaced by entities.
  EXPECT_NE(escaped.find("<string>/tmp/a&amp;b&lt;c&gt;&quot;d&apos;e</string>"), std::string::npos);
}

TEST_F(Services, LaunchdWritesLoadsUnloadsAndRemoves) {
  launchdManager m(runner, dir);
  ServiceDefinition d = serviceDefinition("/opt/agent");
  std::string path = joinPath(dir, "TessarouteAgent.plist");
  EXPECT_EQ(m.definitionPath(d), path);

  // install writes the plist with mode 0644 and refuses to overwrite an existing one.
  ASSERT_FALSE(m.install(d));
  EXPECT_EQ(*readFile(path), launchdPlist(d));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(m.install(d).message(), "Init already exists: " + path);

  ASSERT_FALSE(m.start(d));
  ASSERT_FALSE(m.stop(d));
  ASSERT_FALSE(m.uninstall(d));
  EXPECT_FALSE(pathExists(path));
  // start loads the plist, while stop and uninstall both unload it. Only uninstall also removes
  // the file.
  EXPECT_EQ(runner.callLines(), (std::vector<std::string>{"/bin/launchctl load " + path, "/bin/launchctl unload " + path,
                                                          "/bin/launchctl unload " + path}));
  Error again = m.uninstall(d);
  // A second uninstall finds no file and reports kNotExist.
  EXPECT_TRUE(again.is(kNotExist)) << again.message();
}

// With exit 0, stderr counts as success only when it is exactly the "Load failed: 5: Operation now
// in progress" line with its newline. Any other stderr is a failure that quotes it, and a non-zero
// exit reports only its status.
TEST_F(Services, LaunchctlErrorRules) {
  launchdManager m(runner, dir);
  ServiceDefinition d = serviceDefinition("/opt/agent");
  std::string load = "/bin/launchctl load " + m.definitionPath(d);
  struct Case {
    CommandResult result;
    std::string want;  // empty: success
  } cases[] = {
      {{0, "", ""}, ""},
      {{0, "", "Load failed: 5: Operation now in progress\n"}, ""},
      {{0, "", "service already loaded\n"}, "\"launchctl\" failed with stderr: service already loaded\n"},
      {{0, "", "Operation now in progress"}, "\"launchctl\" failed with stderr: Operation now in progress"},
      {{1, "", ""}, "exit status 1"},
      {{3, "", "Operation now in progress\n"}, "exit status 3"},
  };
  for (const Case& c : cases) {
    runner.answer(load, c.result);
    EXPECT_EQ(m.start(d).message(), c.want) << c.result.err;
  }
  // A runner that cannot start launchctl gives its error behind the "launchctl" failed prefix.
  runner.fail(load, Error("exec /bin/launchctl: No such file or directory"));
  EXPECT_EQ(m.start(d).message(), "\"launchctl\" failed: exec /bin/launchctl: No such file or directory");
}

TEST_F(Services, SystemdUnitHasTheSameMeaning) {
  systemdManager m(runner, dir);
  ServiceDefinition d = serviceDefinition("/Library/Application Support/Tessaroute/bin/tessaroute-agent");
  std::string unit = systemdUnit(d);
  EXPECT_NE(unit.find("ExecStart=\"/Library/Application Support/Tessaroute/bin/tessaroute-agent\" \"run\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Restart=always\n"), std::string::npos);
  EXPECT_NE(unit.find("RestartSec=10s\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  EXPECT_NE(unit.find("Description=Connects this device to the private Tessaroute networks"), std::string::npos);
  // In ExecStart, % is doubled, a quote gets a backslash and $ is doubled, so systemd reads the
  // path literally.
  d.executable = "/opt/50%\"off\"/$HOME";
  EXPECT_NE(systemdUnit(d).find("ExecStart=\"/opt/50%%\\\"off\\\"/$$HOME\" \"run\"\n"), std::string::npos);

  std::string path = joinPath(dir, "TessarouteAgent.service");
  ASSERT_FALSE(m.install(d));
  EXPECT_EQ(*readFile(path), systemdUnit(d));
  EXPECT_EQ(m.install(d).message(), "Init already exists: " + path);
  ASSERT_FALSE(m.start(d));
  ASSERT_FALSE(m.uninstall(d));
  EXPECT_FALSE(pathExists(path));
  EXPECT_TRUE(m.uninstall(d).is(kNotExist));
  // These seven calls come from install, start and both uninstalls, in that order. The second
  // uninstall still runs stop before reporting kNotExist.
  std::vector<std::string> want = {
      "/bin/systemctl daemon-reload",          "/bin/systemctl enable TessarouteAgent.service",
      "/bin/systemctl start TessarouteAgent.service", "/bin/systemctl stop TessarouteAgent.service",
      "/bin/systemctl disable TessarouteAgent.service", "/bin/systemctl daemon-reload",
      "/bin/systemctl stop TessarouteAgent.service"};
  EXPECT_EQ(runner.callLines(), want);

  // Notes on the error output are no failure; the exit status is.
  runner.answer("/bin/systemctl start TessarouteAgent.service", {0, "", "Created symlink\n"});
  EXPECT_FALSE(m.start(d));
  runner.answer("/bin/systemctl start TessarouteAgent.service", {5, "", "Unit not found.\n"});
  // The message is the exit status followed by the stderr text with its trailing newline removed.
  EXPECT_EQ(m.start(d).message(), "exit status 5: Unit not found.");
}

// Start sends SIGTERM to this process from another thread. Stop records whether Start ran first
// and returns stopErr.
class recordingProgram : public ServiceProgram {
 public:
  Error Start() override {
    started = true;
    // The signal comes from another thread while the run waits for it.
    sender = std::thread([] { ::kill(::getpid(), SIGTERM); });
    return Error();
  }
  Error Stop() override {
    stopped = started;
    return stopErr;
  }
  bool started = false, stopped = false;
  Error stopErr;
  std::thread sender;
};

TEST(RunUntilSignal, StartsWaitsForTheSignalAndStops) {
  // Blocking the termination signals keeps the SIGTERM pending for runUntilSignal instead of
  // letting it end the test process.
  blockTerminationSignals();
  recordingProgram p;
  EXPECT_FALSE(runUntilSignal(p));
  // The sender thread must be joined before recordingProgram is destroyed, or the joinable
  // std::thread would terminate the process.
  p.sender.join();
  EXPECT_TRUE(p.stopped);

  recordingProgram failing;
  failing.stopErr = Error("stop failed");
  // An error from Stop is what runUntilSignal returns.
  EXPECT_EQ(runUntilSignal(failing).message(), "stop failed");
  failing.sender.join();
}

}  // namespace
}  // namespace tr::agent
