// The command line: exact dispatch, `must`, and the status command's text
// and JSON forms against a service that answers over real HTTP.
#include <gtest/gtest.h>

#include "agent/cli.h"
#include "agent/service_launchd.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/version.h"
#include "tests/agent/test_api.h"

namespace tr::agent {
namespace {

// Without admin rights and with an installed path that doesn't exist, install and uninstall stop
// early; the executable path appears in the sudo hint.
class CLI : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallOptions o;
    o.installedPath = "/nonexistent/bin/tessaroute-agent";
    o.isAdmin = [] { return false; };
    o.executable = []() -> Result<std::string> { return std::string("/Applications/T.app/tessaroute-agent"); };
    o.out = out.file();
    o.err = err.file();
    installer = std::make_unique<Installer>(manager, o);
    cl.installer = installer.get();
    cl.out = out.file();
    cl.err = err.file();
  }
  int run(const std::vector<std::string>& args) { return runCommandLine(args, cl); }

  RecordingRunner runner;
  // System commands go to the RecordingRunner, so the tests can prove that none ran.
  launchdManager manager{runner, "/nonexistent/LaunchDaemons"};
  std::unique_ptr<Installer> installer;
  CommandLine cl;
  Capture out, err;
  ScopedEnv nothing{"TESSAROUTE_API", "127.0.0.1:1"};
};

TEST_F(CLI, OnlyExactCommandNamesAreKnown) {
  // Command names are case-sensitive and exact, so even a leading space is unknown. Exit code 2
  // and one usage line go to stderr, and nothing goes to stdout.
  for (const std::string& arg : {"Status", "INSTALL", "help", "--json", " run"}) {
    Capture e;
    cl.err = e.file();
    EXPECT_EQ(run({arg, "--json"}), 2) << arg;
    EXPECT_EQ(e.text(), "unknown command \"" + arg + "\" (install, uninstall, status, admin, run, version)\n");
  }
  EXPECT_EQ(out.text(), "");
  // All three spellings print the version and ignore any extra arguments.
  for (const std::string& arg : {"version", "-v", "--version"}) EXPECT_EQ(run({arg, "ignored"}), 0);
  EXPECT_EQ(out.text(), std::string(kVersion) + "\n" + kVersion + "\n" + kVersion + "\n");
}

TEST_F(CLI, InstallWithoutRightsTellsHowToRunIt) {
  // No arguments and an empty first argument both act like install, run without rights, and give
  // the same sudo hint.
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(run({""}), 1);
  EXPECT_EQ(run({"install"}), 1);
  EXPECT_EQ(run({"uninstall"}), 1);
  EXPECT_EQ(err.text(),
            "Tessaroute: run it with sudo: sudo /Applications/T.app/tessaroute-agent install\n"
            "Tessaroute: run it with sudo: sudo /Applications/T.app/tessaroute-agent install\n"
            "Tessaroute: administrator permission is needed to install Tessaroute\n"
            "Tessaroute: administrator permission is needed to remove Tessaroute\n");
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(CLI, StatusWhileTheServiceIsStopped) {
  EXPECT_EQ(run({"status"}), 1);
  EXPECT_EQ(err.text(), "Tessaroute: the Tessaroute service isn't running\n");
  EXPECT_EQ(out.text(), "");
}

TEST_F(CLI, StatusTextAndJSONForms) {
  StubService service(R"({"version":"0.2.1","os":"macOS","deviceName":"Front Mac","defaultPortal":"https://p",
    "future":true,"memberships":[
    {"id":"acme-7","businessId":"Acme","businessName":"Acme Dental","siteName":"Front desk","role":"branch",
     "config":{"serverAddress":"100.64.0.1","serverName":"HEAD-PC"},"rdpAddress":"127.0.0.1:13389",
     "status":{"phase":"online","ip":"100.64.0.9"},"unknownMember":5},
    {"id":"beta-1","businessId":"Beta","businessName":"Beta","siteName":"HQ","role":"server",
     "status":{"phase":"error","message":"A main server must be a Windows PC."}}]})");
  EXPECT_EQ(run({"status"}), 0);
  // A status with no message still prints "online " with a trailing space. Only the branch has an
  // rdpAddress, so only it gets a main server line, and the server's empty ip leaves "address:"
  // blank.
  EXPECT_EQ(out.text(),
            "Tessaroute 0.2.1 on Front Mac\n"
            "\nAcme Dental (Acme)\n"
            "  this device: Front desk, branch\n"
            "  status:      online \n"
            "  address:     100.64.0.9\n"
            "  main server: HEAD-PC 100.64.0.1, Remote Desktop at 127.0.0.1:13389\n"
            "\nBeta (Beta)\n"
            "  this device: HQ, server\n"
            "  status:      error A main server must be a Windows PC.\n"
            "  address:     \n");

  Capture json;
  cl.out = json.file();
  // Arguments after --json are ignored. The output is one line, and fields the client doesn't
  // know, such as future and unknownMember, are dropped.
  EXPECT_EQ(run({"status", "--json", "more"}), 0);
  std::string text = json.text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_EQ(text.find("unknownMember"), std::string::npos);
  auto v = json::parse(text);
  ASSERT_TRUE(v.ok());
  statusResponse st;
  ASSERT_FALSE(fromJSON(*v, st));
  // Dumping the parsed struct again reproduces the output byte for byte, so the JSON form is
  // exactly the serialized statusResponse.
  EXPECT_EQ(json::dump(toJSON(st)) + "\n", text);
  EXPECT_EQ(st.Memberships.size(), 2u);

  Capture upper;
  cl.out = upper.file();
  // Flags are case-sensitive too: --JSON is not the JSON flag, so the text form is printed again.
  EXPECT_EQ(run({"status", "--JSON"}), 0);
  EXPECT_EQ(upper.text(), out.text());
}

TEST_F(CLI, StatusWithoutMemberships) {
  StubService service(statusWithVersion("0.2.1"));
  EXPECT_EQ(run({"status"}), 0);
  // The device name "mac" comes from the statusWithVersion response; with no memberships, one
  // fixed line replaces the per-business blocks.
  EXPECT_EQ(out.text(), "Tessaroute 0.2.1 on mac\nNot part of any business yet.\n");
}

TEST(Must, EndsWithTheMessageOrNothing) {
  Capture err;
  // An empty Error gives 0 and writes nothing; any other gives 1 and the message with the product
  // prefix.
  EXPECT_EQ(must(Error(), err.file()), 0);
  EXPECT_EQ(must(Error("saving state: disk full"), err.file()), 1);
  EXPECT_EQ(err.text(), "Tessaroute: saving state: disk full\n");
}

}  // namespace
}  // namespace tr::agent
