// Installation and removal against a temporary root: the real launchd
// manager with recorded launchctl runs, a service that answers (a stand-in,
// or the real API over an engine) and the files left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/admin_token.h"
#include "agent/install.h"
#include "agent/service_launchd.h"
#include "common/fs.h"
#include "tests/agent/test_api.h"

namespace tr::agent {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh temporary root with an empty launch daemon folder, the folder for the
// legacy copies and a source program, and a launchd manager whose launchctl runs go to runner,
// which records each command line and can be given an answer for one.
class Install : public ::testing::Test {
 protected:
  // The agent directory is only named here, not created, and the API address points at port 1 of
  // loopback, so no service answers unless a test starts one.
  void SetUp() override {
    auto d = makeTempDir("install");
    ASSERT_TRUE(d.ok());
    root = *d;
    installed = joinPath(root, "Library/Application Support/Tessaroute/bin/tessaroute-agent");
    daemons = joinPath(root, "Library/LaunchDaemons");
    source = joinPath(root, "App/tessaroute-agent");
    agent = joinPath(root, "agent");
    legacy = {joinPath(root, "usr/local/bin/tessaroute-agent"), joinPath(root, "usr/local/bin/tessaroute-agent.old")};
    ASSERT_FALSE(mkdirAll(daemons, 0755));
    ASSERT_FALSE(mkdirAll(dirName(legacy[0]), 0755));
    ASSERT_FALSE(mkdirAll(dirName(source), 0755));
    ASSERT_FALSE(writeFileAtomic(source, "program v1", 0755));
    manager = std::make_unique<launchdManager>(runner, daemons);
    // Both variables sit in unique_ptrs so they are set for the whole test and end with the
    // fixture.
    dirEnv = std::make_unique<ScopedEnv>("TESSAROUTE_DIR", agent);
    // Nothing answers here unless a test starts a service.
    apiEnv = std::make_unique<ScopedEnv>("TESSAROUTE_API", "127.0.0.1:1");
  }
  // The removal's error is dropped, so a failed cleanup never fails a test.
  void TearDown() override { (void)removeAll(root); }

  // isAdmin and executable are lambdas that read the fixture's admin and source when the installer
  // calls them, so a test can flip either between installs. With a 2s limit and 20ms polls,
  // install checks for a running service about 100 times before giving up.
  InstallOptions options() {
    InstallOptions o;
    o.installedPath = installed;
    o.legacyPaths = legacy;
    o.isAdmin = [this] { return admin; };
    o.executable = [this]() -> Result<std::string> { return source; };
    o.version = "0.2.1";
    o.waitLimit = 2s;
    o.waitPoll = 20ms;
    o.out = out.file();
    o.err = err.file();
    return o;
  }
  // A new Installer is built on every call, but manager and runner are shared, so recorded
  // launchctl calls add up across installers within a test.
  Installer installer() { return Installer(*manager, options()); }
  std::string plist() { return joinPath(daemons, "TessarouteAgent.plist"); }
  // Gives 0 when stat fails; the tests compare inodes to tell whether the installed file was
  // replaced or left alone.
  static ino_t inode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // A business joined through the engine behind api.
  static void joinBusiness(APIRig& api, const std::string& id, int64_t site, const std::string& name) {
    joinResponse a;
    a.SiteID = site;
    a.Role = "branch";
    a.BusinessID = id;
    a.BusinessName = name;
    a.LoginServer = "http://127.0.0.1:1";
    a.AgentSecret = "s";
    a.AuthKey = "k";
    // Each call replaces the portal's join answer, so several businesses must be joined one after
    // another.
    api.rig.portal.setJoinAnswer(a);
    auto v = api.rig.engine->Join(Context::background(), api.rig.portal.url(), id, "1", "Mac");
    ASSERT_TRUE(v.ok()) << v.error().message();
  }

  std::string root, installed, daemons, source, agent;
  std::vector<std::string> legacy;
  bool admin = true;
  RecordingRunner runner;
  std::unique_ptr<launchdManager> manager;
  Capture out, err;
  std::unique_ptr<ScopedEnv> dirEnv, apiEnv;
};

TEST_F(Install, FirstInstallCopiesDefinesStartsAndWaits) {
  for (const std::string& l : legacy) ASSERT_FALSE(writeFileAtomic(l, "old", 0755));
  StubService service(statusWithVersion("0.0.9"));  // any version counts
  Installer inst = installer();
  Error e = inst.install(false);
  ASSERT_FALSE(e) << e.message();

  EXPECT_EQ(*readFile(installed), "program v1");
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Neither the .old nor the .new name is left after a first install, because there was no earlier
  // program to keep.
  EXPECT_FALSE(pathExists(installed + ".old"));
  EXPECT_FALSE(pathExists(installed + ".new"));
  // The written definition must match the rendered one for the installed path byte for byte.
  EXPECT_EQ(*readFile(plist()), launchdPlist(serviceDefinition(installed)));
  for (const std::string& l : legacy) EXPECT_FALSE(pathExists(l));
  // Stopped before the copy, old definition removed (stopping it again), loaded.
  EXPECT_EQ(runner.callLines(), (std::vector<std::string>{"/bin/launchctl unload " + plist(),
                                                          "/bin/launchctl unload " + plist(),
                                                          "/bin/launchctl load " + plist()}));
  EXPECT_EQ(out.text(), "Tessaroute service 0.2.1 installed and running.\n");
}

TEST_F(Install, SecondInstallKeepsTheFirstProgramAsOld) {
  StubService service(statusWithVersion("0.2.1"));
  ASSERT_FALSE(installer().install(false));
  ASSERT_FALSE(writeFileAtomic(source, "program v2", 0755));
  ASSERT_FALSE(installer().install(false));
  EXPECT_EQ(*readFile(installed), "program v2");
  // The second install keeps the first program's contents under the .old name.
  EXPECT_EQ(*readFile(installed + ".old"), "program v1");
  EXPECT_TRUE(pathExists(plist()));
}

TEST_F(Install, InstallingFromTheInstalledPathCopiesNothing) {
  StubService service(statusWithVersion("0.2.1"));
  ASSERT_FALSE(installer().install(false));
  ino_t before = inode(installed);
  // The executable path now equals the install target, so the copy is skipped: the inode stays the
  // same, no .old appears, and only the three launchctl calls are added.
  source = installed;
  size_t calls = runner.calls().size();
  ASSERT_FALSE(installer().install(false));
  EXPECT_EQ(runner.calls().size(), calls + 3);
  EXPECT_EQ(inode(installed), before);
  EXPECT_FALSE(pathExists(installed + ".old"));
  EXPECT_EQ(runner.callLines().back(), "/bin/launchctl load " + plist());
}

TEST_F(Install, RefusalsAndFailures) {
  admin = false;
  // Without admin rights both refusals come before any launchctl run; passing true adds the sudo
  // command line with the executable's path.
  EXPECT_EQ(installer().install(true).message(), "run it with sudo: sudo " + source + " install");
  EXPECT_EQ(installer().install(false).message(), "administrator permission is needed to install Tessaroute");
  EXPECT_TRUE(runner.calls().empty());
  admin = true;

  // Nothing answers within the limit: the definition stays installed.
  InstallOptions quick = options();
  // A 200ms limit with 20ms polls gives about ten checks against port 1, where nothing answers, so
  // install fails but keeps the definition.
  quick.waitLimit = 200ms;
  Error silent = Installer(*manager, quick).install(false);
  EXPECT_EQ(silent.message(), "the Tessaroute service was installed but didn't start; see agent.log in " + agent);
  EXPECT_TRUE(pathExists(plist()));

  // The answer's first field is 0, yet the text in its third field still makes the load fail and
  // is quoted in the message.
  runner.answer("/bin/launchctl load " + plist(), {0, "", "Load failed: 5: Input/output error\n"});
  EXPECT_EQ(installer().install(false).message(),
            "starting the service: \"launchctl\" failed with stderr: Load failed: 5: Input/output error\n");

  ASSERT_FALSE(removeAll(source));
  Error copy = installer().install(false);
  // With the source gone the copy fails; rfind at position 0 checks that the message starts with
  // this prefix.
  EXPECT_EQ(copy.message().rfind("copying Tessaroute to " + installed + ": open " + source, 0), 0u) << copy.message();
}

TEST_F(Install, DefinitionThatCannotBeWrittenOrNoProgramPath) {
  ASSERT_FALSE(removeAll(daemons));
  // A regular file in place of the daemon folder makes writing the definition fail.
  ASSERT_FALSE(writeFileAtomic(daemons, "not a directory", 0644));
  Error e = installer().install(false);
  EXPECT_EQ(e.message().rfind("installing the service: ", 0), 0u) << e.message();

  InstallOptions o = options();
  o.executable = []() -> Result<std::string> { return Error("no path"); };
  // The executable lookup's own error text is not passed on; the message is fixed.
  EXPECT_EQ(Installer(*manager, o).install(false).message(), "cannot find executable path");
}

TEST_F(Install, UninstallLeavesEveryBusinessThroughTheService) {
  APIRig api;
  joinBusiness(api, "Acme", 7, "Acme Dental");
  joinBusiness(api, "Beta", 8, "Beta Optics");
  ASSERT_FALSE(mkdirAll(agent, 0700));
  // The token is written where uninstall reads it, so its leave calls to the service are accepted
  // and both businesses are left.
  ASSERT_FALSE(writeFileAtomic(joinPath(agent, "admin.token"), api.token, 0600));
  ASSERT_FALSE(writeFileAtomic(plist(), "old", 0644));

  ASSERT_FALSE(installer().uninstall());
  EXPECT_TRUE(api.rig.engine->Snapshot().empty());
  EXPECT_EQ(api.rig.portal.count(TestPortal::kLeave), 2u);
  EXPECT_FALSE(pathExists(plist()));
  EXPECT_FALSE(pathExists(agent));
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(out.text(), "Tessaroute removed.\n");
  // Twice in a row is fine.
  ASSERT_FALSE(installer().uninstall());
  EXPECT_EQ(out.text(), "Tessaroute removed.\nTessaroute removed.\n");
}

TEST_F(Install, FailedLeavesAreReportedAndTheRemovalGoesOn) {
  APIRig api;
  joinBusiness(api, "Acme", 7, "Acme Dental");
  ASSERT_FALSE(mkdirAll(agent, 0700));
  // A token of 64 'f' characters is refused by the service, so the leave fails with the service's
  // message and the engine keeps the membership, yet the plist and agent directory are still
  // removed.
  ASSERT_FALSE(writeFileAtomic(joinPath(agent, "admin.token"), std::string(64, 'f'), 0600));  // not the service's

  ASSERT_FALSE(installer().uninstall());
  EXPECT_EQ(err.text(), "leaving Acme Dental: Only an administrator of this device can do that.\n");
  EXPECT_EQ(api.rig.engine->Snapshot().size(), 1u);
  EXPECT_FALSE(pathExists(agent));
  EXPECT_EQ(out.text(), "Tessaroute removed.\n");
}

TEST_F(Install, UninstallWithoutARunningServiceOrRights) {
  // No service answers here, so uninstall must get by on the files alone; the refusal without
  // rights leaves the definition in place.
  ASSERT_TRUE(ensureAdminToken(agent).ok());
  ASSERT_FALSE(writeFileAtomic(plist(), "old", 0644));
  admin = false;
  EXPECT_EQ(installer().uninstall().message(), "administrator permission is needed to remove Tessaroute");
  EXPECT_TRUE(pathExists(plist()));
  admin = true;
  ASSERT_FALSE(installer().uninstall());
  EXPECT_FALSE(pathExists(plist()));
  EXPECT_FALSE(pathExists(agent));

  // A definition that cannot be deleted stops the removal before the directory.
  ASSERT_FALSE(mkdirAll(joinPath(plist(), "inside"), 0755));
  ASSERT_FALSE(mkdirAll(agent, 0700));
  EXPECT_TRUE(installer().uninstall());
  EXPECT_TRUE(pathExists(agent));
}

// Identity follows the file: a hard link and a symlink both match their target, and a missing path
// never matches, even the same missing name twice.
TEST(SameFile, ComparesTheFilesNotTheNames) {
  auto d = makeTempDir("samefile");
  ASSERT_TRUE(d.ok());
  std::string a = joinPath(*d, "a"), b = joinPath(*d, "b"), hard = joinPath(*d, "hard"), soft = joinPath(*d, "soft");
  ASSERT_FALSE(writeFileAtomic(a, "x", 0644));
  ASSERT_FALSE(writeFileAtomic(b, "x", 0644));
  ASSERT_EQ(::link(a.c_str(), hard.c_str()), 0);
  ASSERT_EQ(::symlink(a.c_str(), soft.c_str()), 0);
  EXPECT_TRUE(sameFile(a, a));
  EXPECT_TRUE(sameFile(a, hard));
  EXPECT_TRUE(sameFile(soft, a));
  EXPECT_TRUE(sameFile(joinPath(*d, "./a"), a));
  EXPECT_FALSE(sameFile(a, b));
  EXPECT_FALSE(sameFile(a, joinPath(*d, "missing")));
  EXPECT_FALSE(sameFile(joinPath(*d, "missing"), joinPath(*d, "missing")));
  (void)removeAll(*d);
}

TEST(CopySelf, NeverWritesThroughALinkAtTheNewName) {
  auto d = makeTempDir("copyself");
  ASSERT_TRUE(d.ok());
  std::string src = joinPath(*d, "src"), dst = joinPath(*d, "bin/agent"), victim = joinPath(*d, "victim");
  ASSERT_FALSE(writeFileAtomic(src, "new program", 0755));
  ASSERT_FALSE(writeFileAtomic(victim, "keep me", 0644));
  ASSERT_FALSE(mkdirAll(joinPath(*d, "bin"), 0755));
  // A symlink to victim sits at the temporary .new name; copySelf must replace the link and leave
  // victim's contents as they were.
  ASSERT_EQ(::symlink(victim.c_str(), (dst + ".new").c_str()), 0);
  ASSERT_FALSE(copySelf(src, dst));
  EXPECT_EQ(*readFile(dst), "new program");
  EXPECT_EQ(*readFile(victim), "keep me");
  (void)removeAll(*d);
}

}  // namespace
}  // namespace tr::agent
