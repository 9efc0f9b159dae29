// The administrator commands against the real API over an engine with the
// in-process portal: the flags, the install-first rule, the one outcome line
// and the result file. Installation runs the real launchd manager in a
// temporary root with recorded launchctl runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/admin.h"
#include "agent/flags.h"
#include "agent/service_launchd.h"
#include "common/fs.h"
#include "common/strings.h"
#include "tests/agent/test_api.h"

namespace tr::agent {
namespace {

using namespace std::chrono_literals;

class Admin : public ::testing::Test {
 protected:
  // Builds a fresh root per test: an agent directory holding the API's token, a LaunchDaemons
  // directory for the launchd manager, and a "program" file that stands as the running executable.
  // TESSAROUTE_DIR points at the agent directory until the fixture ends.
  void SetUp() override {
    auto d = makeTempDir("admin");
    ASSERT_TRUE(d.ok());
    root = *d;
    agent = joinPath(root, "agent");
    ASSERT_FALSE(mkdirAll(agent, 0700));
    ASSERT_FALSE(writeFileAtomic(joinPath(agent, "admin.token"), api.token, 0600));
    ASSERT_FALSE(mkdirAll(joinPath(root, "LaunchDaemons"), 0755));
    ASSERT_FALSE(writeFileAtomic(joinPath(root, "program"), "program", 0755));
    manager = std::make_unique<launchdManager>(runner, joinPath(root, "LaunchDaemons"));
    dirEnv = std::make_unique<ScopedEnv>("TESSAROUTE_DIR", agent);
  }
  void TearDown() override { (void)removeAll(root); }

  // The options are built anew on each call, so a test can change isAdmin or version between
  // calls. With a 300 ms limit and 20 ms polls, a wait for the service makes at most about fifteen
  // checks.
  int admin(const std::vector<std::string>& args) {
    InstallOptions o;
    o.installedPath = joinPath(root, "bin/tessaroute-agent");
    o.legacyPaths = {joinPath(root, "legacy")};
    o.isAdmin = [this] { return isAdmin; };
    o.executable = [this]() -> Result<std::string> { return joinPath(root, "program"); };
    o.version = version;
    o.waitLimit = 300ms;
    o.waitPoll = 20ms;
    o.out = out.file();
    o.err = err.file();
    Installer inst(*manager, o);
    return adminCommand(args, inst);
  }
  // Counts as installed only once the recording runner has seen a launchctl load command.
  bool installed() {
    for (const std::string& line : runner.callLines())
      if (startsWith(line, "/bin/launchctl load")) return true;
    return false;
  }
  // Drops the final character (the closing newline) before splitting, so "a\nb\n" becomes "a\nb"
  // and gives "b".
  std::string lastLine() {
    std::string text = out.text();
    if (text.empty()) return "";
    auto lines = split(text.substr(0, text.size() - 1), '\n');
    return lines.back();
  }
  void joinAnswer() {
    joinResponse r;
    r.SiteID = 7;
    r.SiteName = "Front desk";
    r.Role = "branch";
    r.Hostname = "front-desk";
    r.BusinessID = "Acme";
    r.BusinessName = "Acme Dental";
    r.LoginServer = "http://127.0.0.1:1";
    r.AuthKey = "tskey-once";
    r.AgentSecret = "agent-secret";
    api.rig.portal.setJoinAnswer(r);
  }

  APIRig api;  // answers at version 9.9.9
  std::string root, agent;
  std::string version = "9.9.9";
  bool isAdmin = true;
  RecordingRunner runner;
  std::unique_ptr<launchdManager> manager;
  Capture out, err;
  std::unique_ptr<ScopedEnv> dirEnv;
};

// Usage and flag errors exit with 2 and write only to the error stream; standard output stays
// empty and nothing is installed.
TEST_F(Admin, UsageAndFlagErrorsEndWithCodeTwoAndNoOutcome) {
  EXPECT_EQ(admin({}), 2);
  EXPECT_EQ(err.text(), "usage: tessaroute-agent admin join|leave|install \u2026\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"join", "--nope", "x"},
                                              {"join", "--business"}, {"join", "-h"}, {"leave", "---id=x"}}) {
    EXPECT_EQ(admin(args), 2) << args[1];
  }
  EXPECT_EQ(out.text(), "");
  std::string e = err.text();
  EXPECT_NE(e.find("flag provided but not defined: -nope"), std::string::npos) << e;
  EXPECT_NE(e.find("flag needs an argument: -business"), std::string::npos);
  EXPECT_NE(e.find("Usage of admin join:"), std::string::npos);
  EXPECT_NE(e.find("  -business string\n    \tBusiness ID\n"), std::string::npos);
  EXPECT_NE(e.find("also write the outcome as JSON to this file"), std::string::npos);
  EXPECT_FALSE(installed());
}

// Each case names what a and b should hold and what is left over: a value may begin with a dash,
// the first non-flag word stops parsing, "--" is dropped before the rest, and a lone "-" counts as
// a word.
TEST(Flags, OneOrTwoDashesEqualsOrNextArgumentStopAtTheFirstNonFlag) {
  struct Case {
    std::vector<std::string> args;
    std::string a, b;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-a", "1", "--b", "2"}, "1", "2", {}},
      {{"--a=1", "-b=x=y"}, "1", "x=y", {}},
      {{"-a", "-b"}, "-b", "", {}},  // a value may start with a dash
      {{"-a", "1", "extra", "-b", "2"}, "1", "", {"extra", "-b", "2"}},
      {{"--", "-a", "1"}, "", "", {"-a", "1"}},
      {{"-", "-a", "1"}, "", "", {"-", "-a", "1"}},
      {{"--a="}, "", "", {}},
  };
  for (const Case& c : cases) {
    std::string a, b;
    Capture err;
    FlagSet fs("t", err.file());
    fs.addString("a", "A", &a);
    fs.addString("b", "B", &b);
    ASSERT_TRUE(fs.parse(c.args)) << c.args[0];
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(fs.rest(), c.rest);
    EXPECT_EQ(err.text(), "");
  }
}

// Without administrator rights the command fails with 1 before any launchctl run or portal
// request.
TEST_F(Admin, WithoutRightsNothingIsTried) {
  isAdmin = false;
  EXPECT_EQ(admin({"join", "--business", "Acme", "--code", "1"}), 1);
  EXPECT_EQ(out.text(), "{\"error\":\"administrator permission is needed\",\"ok\":false}\n");
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(api.rig.portal.count(TestPortal::kJoin), 0u);
}

TEST_F(Admin, InstallAlwaysInstalls) {
  EXPECT_EQ(admin({"install"}), 0);
  EXPECT_TRUE(installed());
  EXPECT_EQ(out.text(), "Tessaroute service 9.9.9 installed and running.\n{\"ok\":true}\n");
}

// With version "dev" nothing is installed and no leave reaches the portal. With "0.2.2", which
// differs from the API's 9.9.9, the service is installed, yet the leave still ends with 1.
TEST_F(Admin, AnotherVersionIsReplacedButNotByADevelopmentBuild) {
  version = "dev";
  EXPECT_EQ(admin({"leave", "--id", "nobody-1"}), 1);
  EXPECT_FALSE(installed());
  EXPECT_EQ(api.rig.portal.count(TestPortal::kLeave), 0u);

  version = "0.2.2";
  EXPECT_EQ(admin({"leave", "--id", "nobody-1"}), 1);
  EXPECT_TRUE(installed());
}

// Port 1 on loopback answers nothing, so a development build installs the service and then reports
// that it didn't start, naming the agent directory's log.
TEST_F(Admin, DevelopmentBuildStillInstallsWhenNothingAnswers) {
  version = "dev";
  ScopedEnv nothing("TESSAROUTE_API", "127.0.0.1:1");
  EXPECT_EQ(admin({"join", "--business", "Acme", "--code", "1"}), 1);
  EXPECT_TRUE(installed());
  EXPECT_EQ(lastLine(), json::dump(json::Writer{
                            {"error", "the Tessaroute service was installed but didn't start; see agent.log in " + agent},
                            {"ok", false}}));
}

// With the token present, an unknown sub-command gives its own error. Once the token is removed,
// the error names admin.token, so the token is read before the sub-command is checked.
TEST_F(Admin, UnknownSubCommandFailsOnlyAfterTheToken) {
  EXPECT_EQ(admin({"frobnicate"}), 1);
  EXPECT_EQ(out.text(), "{\"error\":\"unknown admin command \\\"frobnicate\\\"\",\"ok\":false}\n");
  ASSERT_FALSE(removeAll(joinPath(agent, "admin.token")));
  EXPECT_EQ(admin({"frobnicate"}), 1);
  EXPECT_NE(lastLine().find("admin.token"), std::string::npos) << lastLine();
}

TEST_F(Admin, LeaveWithoutIdIsTheAPIsBadRequest) {
  EXPECT_EQ(admin({"leave"}), 1);
  EXPECT_EQ(out.text(), "{\"error\":\"bad request\",\"ok\":false}\n");
}

// The flags mix "--x=v", "-x v" and "--x v". Since the API already answers at 9.9.9, nothing is
// installed. The one outcome line is also written to the result file with mode 0644, and the token
// shows up on neither stream.
TEST_F(Admin, JoinAndLeaveThroughTheService) {
  joinAnswer();
  std::string result = joinPath(root, "tessaroute-result-1.json");
  EXPECT_EQ(admin({"join", "--business=Acme", "-code", "123", "--name", "Ann's Mac", "--portal", api.rig.portal.url(),
                   "--result", result}),
            0);
  EXPECT_FALSE(installed());
  std::string line = lastLine();
  EXPECT_TRUE(startsWith(line, R"({"membership":{"id":"acme-7",)")) << line;
  EXPECT_TRUE(endsWith(line, R"(,"ok":true})"));
  EXPECT_EQ(out.text(), line + "\n");  // nothing else on standard output
  EXPECT_EQ(*readFile(result), line);
  struct stat st {};
  ASSERT_EQ(::stat(result.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto sent = api.rig.portal.requests(TestPortal::kJoin);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["deviceName"], "Ann's Mac");
  EXPECT_EQ(sent[0].json["code"], "123");
  // The token is never shown.
  EXPECT_EQ(out.text().find(api.token), std::string::npos);
  EXPECT_EQ(err.text().find(api.token), std::string::npos);

  EXPECT_EQ(admin({"leave", "--id", "acme-7"}), 0);
  EXPECT_EQ(lastLine(), "{\"ok\":true}");
  EXPECT_TRUE(api.rig.engine->Snapshot().empty());
}

// "stray" ends flag parsing, so --code and --portal are never read and the API answers with its
// missing-field message.
TEST_F(Admin, FlagsAfterAnArgumentAreIgnored) {
  joinAnswer();
  EXPECT_EQ(admin({"join", "--business", "Acme", "stray", "--code", "1", "--portal", api.rig.portal.url()}), 1);
  EXPECT_EQ(lastLine(), "{\"error\":\"Enter the Business ID and the device code.\",\"ok\":false}");
}

// Neither a file that already exists under an accepted name nor a refused name gets written. Each
// call still prints only the API's bad request, the existing file keeps "earlier", and the refused
// name is never created.
TEST_F(Admin, ResultFileThatCannotBeWrittenChangesNothing) {
  std::string existing = joinPath(root, "tessaroute-result-2.json");
  ASSERT_FALSE(writeFileAtomic(existing, "earlier", 0644));
  std::string badName = joinPath(root, "result.json");
  for (const std::string& path : {existing, badName}) {
    EXPECT_EQ(admin({"leave", "--result", path}), 1);
  }
  EXPECT_EQ(out.text(), "{\"error\":\"bad request\",\"ok\":false}\n{\"error\":\"bad request\",\"ok\":false}\n");
  EXPECT_EQ(*readFile(existing), "earlier");
  EXPECT_FALSE(pathExists(badName));
}

// The prefix "tessaroute-result-" and the suffix ".json" must match exactly, case included, while
// the part between them may be empty; anything after ".json", even a slash, is refused with "bad
// result file name".
TEST(ResultFile, NameRulesAndNoLinksFollowed) {
  auto d = makeTempDir("result");
  ASSERT_TRUE(d.ok());
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"tessaroute-result-1.json", true},     {"tessaroute-result-.json", true},
      {"Tessaroute-result-1.json", false},    {"tessaroute-result-1.JSON", false},
      {"tessaroute-result-1.json.tmp", false}, {"result.json", false},
      {"tessaroute-result-1.json/", false},
  };
  for (const Case& c : cases) {
    Error err = writeResultFile(joinPath(*d, c.name), "{}");
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.message();
    if (!c.ok && err.message() != "bad result file name") ADD_FAILURE() << c.name << ": " << err.message();
  }
  std::string victim = joinPath(*d, "victim");
  ASSERT_FALSE(writeFileAtomic(victim, "keep", 0600));
  std::string link = joinPath(*d, "tessaroute-result-link.json");
  // A result name that is a symbolic link gives an error, and the file it points at keeps its
  // content.
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_TRUE(writeResultFile(link, "{}"));
  EXPECT_EQ(*readFile(victim), "keep");
  (void)removeAll(*d);
}

}  // namespace
}  // namespace tr::agent
