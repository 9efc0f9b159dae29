/*
 * Checks the RDP file text and file name built from a Membership, the choice of installed remote
 * client, and the macOS open command. It then drives Bridge's OpenServer, OpenPortal and
 * GetRemoteClient against a FakeAgent. A client counts as installed when its bundle path exists,
 * so tests create directories under a TempDir to install one. Commands go to a RecordingRunner, so
 * tests inspect the argument vectors instead of launching anything.
 */
#include "desktop/rdp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "common/fs.h"
#include "desktop/bridge.h"
#include "tests/desktop/test_servers.h"

namespace tr::desktop {
namespace {

using testing::FakeAgent;
using testing::TempDir;
using testing::agentMembership;
using testing::agentStatus;
using testing::testOptions;

TEST(RdpFile, TheElevenLines) {
  Membership m;
  m.RDPAddress = "127.0.0.2:13389";
  RdpFile f = rdpFile(m);
  // With no business or server name set, the title falls back to Main server.
  EXPECT_EQ(f.title, "Main server");
  EXPECT_EQ(f.text,
            "full address:s:127.0.0.2:13389\n"
            "prompt for credentials:i:1\n"
            "authentication level:i:0\n"
            "enablecredsspsupport:i:1\n"
            "redirectprinters:i:1\n"
            "redirectclipboard:i:1\n"
            "audiomode:i:2\n"
            "screen mode id:i:2\n"
            "autoreconnection enabled:i:1\n"
            "networkautodetect:i:1\n"
            "bandwidthautodetect:i:1\n");

  // An address with a line break can't smuggle in settings of its own.
  m.RDPAddress = "127.0.0.2:13389\ndrivestoredirect:s:*";
  std::string text = rdpFile(m).text;
  // The line break is removed, not kept, so the first line is 51 characters: 15 for the key, 35
  // for the joined address and 1 for the newline. The file still has exactly eleven line breaks.
  EXPECT_EQ(text.substr(0, 51), "full address:s:127.0.0.2:13389drivestoredirect:s:*\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
}

TEST(RdpFile, SafeNamesAndFileNames) {
  for (auto [in, want] : {std::pair{"Acme Dental", "Acme Dental"}, std::pair{"A/B:C?D", "A B C D"},
                          std::pair{"  <Smith & Sons>  ", "Smith & Sons"}, std::pair{"a\t\n b", "a b"},
                          std::pair{"Caf\xc3\xa9\xc2\xa0" "Nord", "Caf\xc3\xa9 Nord"}, std::pair{"/:?*|", "Tessaroute"},
                          std::pair{"", "Tessaroute"}}) {
    // safeName turns path and punctuation characters into spaces and collapses runs of whitespace,
    // including tabs, newlines and a no-break space, into one. It trims the ends, and falls back
    // to the default name when nothing is left.
    EXPECT_EQ(safeName(in), want) << in;
  }
  Membership m;
  m.BusinessName = "Smith/Jones: Opticians?";
  // The file name joins the cleaned business name and the file's title with a dash.
  EXPECT_EQ(rdpFileName(m, rdpFile(m)), "Smith Jones Opticians - Main server.rdp");
  m.BusinessName = "???";
  m.config.ServerName = "Head \"office\" PC";
  EXPECT_EQ(rdpFileName(m, rdpFile(m)), "Tessaroute - Head office PC.rdp");
}

TEST(RdpFile, PreferredClientAndMacOpenCommand) {
  TempDir dir;
  std::vector<RemoteClientApp> clients = {{"Windows App", dir.path + "/Windows App.app"},
                                          {"Microsoft Remote Desktop", dir.path + "/Microsoft Remote Desktop.app"}};
  EXPECT_EQ(installedClient(clients), nullptr);
  ASSERT_FALSE(mkdirAll(clients[1].path, 0755));
  // installedClient returns the first listed client whose path exists, so the order of the vector
  // sets the preference.
  EXPECT_EQ(installedClient(clients)->name, "Microsoft Remote Desktop");
  ASSERT_FALSE(mkdirAll(clients[0].path, 0755));
  EXPECT_EQ(installedClient(clients)->name, "Windows App");
  // With a client, open gets -a and the app's name; without one, the address is passed to open
  // alone.
  EXPECT_EQ(macOpenCommand(installedClient(clients), "/Users/a/x.rdp"),
            (std::vector<std::string>{"/usr/bin/open", "-a", "Windows App", "/Users/a/x.rdp"}));
  EXPECT_EQ(macOpenCommand(nullptr, "https://portal.example"),
            (std::vector<std::string>{"/usr/bin/open", "https://portal.example"}));
}

struct OpenServerTest : ::testing::Test {
  FakeAgent agent;
  TempDir dir;
  RecordingRunner runner;
  BridgeOptions opts = testOptions(agent.base(), dir.path, &runner);
  // A fatal assertion inside a helper returns only from the helper, so a failed mkdir still lets
  // the calling test continue.
  void installClient() { ASSERT_FALSE(mkdirAll(dir.path + "/Windows App.app", 0755)); }
  std::string connections() { return dir.path + "/config/Tessaroute/Connections"; }
};

TEST_F(OpenServerTest, WritesTheFileAndOpensIt) {
  installClient();
  // The slash in the business name becomes a space in the file name.
  agent.setStatus(200, agentStatus("0.2.1", {agentMembership({{"businessName", "\"Acme/Dental\""},
                                                              {"rdpAddress", "\"127.0.0.3:13389\""}})}));
  Bridge b(opts);
  ASSERT_FALSE(b.OpenServer("ACME-1"));
  std::string path = connections() + "/Acme Dental - Front office PC.rdp";
  auto text = readFile(path);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Only the address line and the first letter of the next line are compared; TheElevenLines
  // covers the full text.
  EXPECT_EQ(text->substr(0, 32), "full address:s:127.0.0.3:13389\np");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is readable and writable by the owner only, and the Connections directory is
  // owner-only too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(connections().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(runner.calls().size(), 1u);
  // The runner got one command, and its last argument is the written file.
  EXPECT_EQ(runner.calls()[0].back(), path);

  // The second time overwrites the same file; a failing opener is reported.
  runner.answer(runner.calls()[0][0], {3, "", ""});
  Error err = b.OpenServer("ACME-1");
  EXPECT_NE(err.message().find("exit status 3"), std::string::npos) << err.message();
  EXPECT_EQ(runner.calls().size(), 2u);
}

TEST_F(OpenServerTest, RefusalsComeInOrder) {
  // No client installed throughout: each refusal that comes before the
  // client test wins over it.
  struct Case {
    std::map<std::string, std::string> fields;
    std::string want;
  } cases[] = {
      {{{"role", "\"server\""}, {"rdpAddress", "<absent>"}}, "this device is the main server of that business"},
      {{{"rdpAddress", "\"\""}}, "this device is the main server of that business"},
      {{{"config.serverAddress", "\"\""}}, "the main server hasn't come online yet"},
      {{}, "install Microsoft's free Windows App to open the main server"},
  };
  Bridge b(opts);
  for (const Case& c : cases) {
    agent.setStatus(200, agentStatus("0.2.1", {agentMembership(c.fields)}));
    EXPECT_EQ(b.OpenServer("ACME-1").message(), c.want);
  }
  // An ID the agent doesn't list gets its own message.
  EXPECT_EQ(b.OpenServer("OTHER-2").message(), "that business isn't on this device any more");
  // No refusal runs a command or creates the connections directory.
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_FALSE(pathExists(connections()));
}

TEST_F(OpenServerTest, PortalAndStorePage) {
  Bridge b(opts);
  for (auto [portal, opens] : {std::pair{"https://portal.example/b/ACME", true}, std::pair{"http://10.0.0.5", true},
                               std::pair{"HTTPS://portal.example", false}, std::pair{"", false},
                               std::pair{"-a Terminal", false}}) {
    // Dumping through nlohmann::json quotes the string, so agentMembership can parse it as raw
    // JSON.
    agent.setStatus(200, agentStatus("0.2.1", {agentMembership({{"portalUrl", nlohmann::json(portal).dump()}})}));
    size_t before = runner.calls().size();
    Error err = b.OpenPortal("ACME-1");
    EXPECT_EQ(err ? err.message() : "", opens ? "" : "no portal address") << portal;
    ASSERT_EQ(runner.calls().size(), before + (opens ? 1 : 0));
    if (opens) {
      EXPECT_EQ(runner.calls().back(), openAddressCommand(portal));
    }
  }
  // GetRemoteClient returns no error and opens the storePage set in testOptions.
  EXPECT_FALSE(b.GetRemoteClient());
  EXPECT_EQ(runner.calls().back(), openAddressCommand("https://apps.example/windows-app"));
}

}  // namespace
}  // namespace tr::desktop
