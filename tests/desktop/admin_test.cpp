/*
 * Checks the desktop side of administrator actions: the prompt commands built for osascript and
 * pkexec, and how their output and exit status become success, a cancel or an error text. It also
 * checks how typed codes and the portal override are cleaned, and the Bridge's join, leave and
 * repair, driven through a recording runner and a fake agent. The Bridge tests check both the
 * exact command sent to the runner and the Busy values seen by the listener, which must end empty
 * on every outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "desktop/admin_prompt.h"
#include "desktop/bridge.h"
#include "desktop/join_input.h"
#include "desktop/result.h"
#include "tests/desktop/test_servers.h"

namespace tr::desktop {
namespace {

using testing::FakeAgent;
using testing::TempDir;
using testing::agentMembership;
using testing::agentStatus;
using testing::testOptions;

TEST(AdminPrompt, ScriptAndOsascriptArgumentOrder) {
  // The script's exact length is pinned, so any edit to it shows up here.
  EXPECT_EQ(std::string(kPromptScript).size(), 255u);
  EXPECT_EQ(std::string(kPromptScript).back(), 'n');  // no line feed after "end run"
  auto argv = osascriptCommand("Why.", "/Apps/Tessaroute.app/Contents/MacOS/tessaroute-agent", {"leave", "--id", "A-1"});
  // osascript takes the script, then the reason, then the agent path, then admin and the action's
  // arguments.
  std::vector<std::string> want = {"/usr/bin/osascript", "-e", kPromptScript, "Why.",
                                   "/Apps/Tessaroute.app/Contents/MacOS/tessaroute-agent", "admin", "leave", "--id", "A-1"};
  EXPECT_EQ(argv, want);
  // pkexec takes no reason: just the agent, admin and the arguments.
  EXPECT_EQ(pkexecCommand("/opt/t/tessaroute-agent", {"install"}),
            (std::vector<std::string>{"pkexec", "/opt/t/tessaroute-agent", "admin", "install"}));
}

TEST(AdminPrompt, ParseResultReadsTheLastLine) {
  struct Case {
    std::string output;
    bool ok;
    std::string want;  // the line, or the error text
  } cases[] = {
      {"Installed the Tessaroute service.\n{\"ok\":true}\n", true, "{\"ok\":true}"},
      {"Installed the Tessaroute service.\r{\"ok\":true}", true, "{\"ok\":true}"},  // osascript's line ends
      {"  {\"membership\":{\"id\":\"A-1\"},\"ok\":true}  ", true, "{\"membership\":{\"id\":\"A-1\"},\"ok\":true}"},
      {"{\"error\":\"that device code has expired\",\"ok\":false}", false, "that device code has expired"},
      {"{\"ok\":false}", false, "the change didn't go through"},
      {"{\"ok\":true}\nsomething else", false, kUnreadableAnswer},
      {"", false, kUnreadableAnswer},
      {"{\"ok\":\"yes\"}", false, kUnreadableAnswer},
  };
  // Only the last non-blank line counts, trimmed and split on either line ending. It must be JSON
  // with a boolean ok; with ok false, its error text is used, or a stock message when there is
  // none.
  for (const Case& c : cases) {
    auto r = parseResult(c.output);
    ASSERT_EQ(r.ok(), c.ok) << c.output;
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << c.output;
  }
}

TEST(AdminPrompt, OutcomeRules) {
  struct Case {
    CommandResult res;
    bool mac;  // osascript, else pkexec
    std::string want;
  } cases[] = {
      {{1, "", "execution error: User canceled. (-128)"}, true, kPromptCancelled},
      {{1, "", "The operation was CANCELLED"}, true, kPromptCancelled},
      {{1, "", "execution error: {\"error\":\"the portal refused\",\"ok\":false} (1)"}, true, "the portal refused"},
      {{1, "", "  osascript: no such file  \n"}, true, "osascript: no such file"},
      {{1, "", ""}, true, "the administrator step failed (exit status 1)"},
      {{0, "{\"ok\":true}\n", ""}, true, ""},
      {{126, "", "Error executing command as another user: Request dismissed"}, false, kPromptCancelled},
      {{1, "{\"error\":\"administrator permission is needed\",\"ok\":false}\n", ""}, false,
       "administrator permission is needed"},
      {{127, "", "Error executing command as another user: Not authorized\n"}, false,
       "Error executing command as another user: Not authorized"},
  };
  // For osascript, "User canceled" or "cancelled" in any case means a cancel. A JSON error inside
  // the error output is used, else the trimmed error output, else the exit status. For pkexec, a
  // dismissed request is a cancel, and a JSON error on standard output is used.
  for (const Case& c : cases) {
    auto r = c.mac ? osascriptOutcome(c.res) : pkexecOutcome(c.res);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.want) << c.res.err << c.res.out;
  }
}

TEST(JoinInput, NormaliseCode) {
  for (auto [typed, want] : {std::pair{"hx29tblc", "HX29-TBLC"}, std::pair{"HX29-TBLC", "HX29-TBLC"},
                             std::pair{" hx29 tblc ", "HX29-TBLC"}, std::pair{"hx2-9tb_lc", "HX29-TBLC"},
                             std::pair{"HX29TBL", "HX29TBL"}, std::pair{"HX29TBLCQ", "HX29TBLCQ"},
                             std::pair{"", ""}}) {
    // Spaces, dashes and underscores are dropped and letters upper-cased. Exactly eight characters
    // get a dash after the fourth; other lengths stay undashed.
    EXPECT_EQ(normaliseCode(typed), want) << typed;
  }
}

TEST(JoinInput, PortalOverrideIsTrimmed) {
  ::setenv("TESSAROUTE_PORTAL", "  https://staging.example  ", 1);
  // Surrounding whitespace is trimmed, and whitespace alone counts as no override.
  EXPECT_EQ(portalOverride(), "https://staging.example");
  ::setenv("TESSAROUTE_PORTAL", " \t ", 1);
  EXPECT_EQ(portalOverride(), "");
  ::unsetenv("TESSAROUTE_PORTAL");
  EXPECT_EQ(portalOverride(), "");
}

struct AdminActions : ::testing::Test {
  FakeAgent agent;
  TempDir dir;
  RecordingRunner runner;
  // The options point the Bridge at the fake agent and the temporary directory, and send
  // administrator commands to runner instead of a real prompt.
  BridgeOptions opts = testOptions(agent.base(), dir.path, &runner);
  std::vector<std::string> busySeen;

  std::unique_ptr<Bridge> make() {
    auto b = std::make_unique<Bridge>(opts);
    // Records each snapshot's Busy value, so tests can see the marker set and then cleared.
    b->setListener([this](const Snapshot& s) { busySeen.push_back(s.Busy); });
    return b;
  }
  std::string agentPath() { return dir.path + "/tessaroute-agent"; }
};

TEST_F(AdminActions, JoinRefusesBadInputBeforeAnyPrompt) {
  auto b = make();
  // Input is checked before any prompt: no command runs and Busy never changes.
  EXPECT_EQ(b->Join("  ", "HX29-TBLC", "").error().message(), "Enter the Business ID.");
  for (const char* code : {"HX29TBL", "HX29TBLCQ", "HX29-TBLC-Q"})
    EXPECT_EQ(b->Join("ACME", code, "").error().message(), "The device code has 8 letters and numbers, like HX29-TBLC.")
        << code;
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(busySeen.empty());
}

TEST_F(AdminActions, JoinSendsCleanedValuesAndReturnsTheMembership) {
  opts.portalOverride = [] { return std::string("https://staging.example"); };
  runner.answer("pkexec", {0, "Installed.\n{\"membership\":" + agentMembership() + ",\"ok\":true}\n", ""});
  auto b = make();
  // The business ID is trimmed and upper-cased and the code normalised. A blank name is filled
  // with the device name, as the expected command shows.
  auto m = b->Join("  acme  ", "hx29 tblc", "  ");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->ID, "ACME-1");
  EXPECT_EQ(m->RDPAddress, "127.0.0.1:13389");
  std::vector<std::string> want = {"pkexec", agentPath(), "admin", "join", "--business", "ACME", "--code", "HX29-TBLC",
                                   "--name", "Front-Desk.local", "--portal", "https://staging.example"};
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0], want);
  // Busy is join while the prompt runs and empty again afterwards.
  ASSERT_GE(busySeen.size(), 2u);
  EXPECT_EQ(busySeen.front(), "join");
  EXPECT_EQ(busySeen.back(), "");
}

TEST_F(AdminActions, BusyMarkersAreClearedOnEveryWayOut) {
  // The status lists ACME-1, so leave has a membership to act on.
  agent.setStatus(200, agentStatus("0.2.1", {agentMembership()}));
  struct Case {
    const char* name;
    std::function<Error(Bridge&)> op;
    std::string marker;
  } cases[] = {
      {"join", [](Bridge& b) { return b.Join("ACME", "HX29TBLC", "Mac").error(); }, "join"},
      {"leave", [](Bridge& b) { return b.Leave("ACME-1"); }, "leave:ACME-1"},
      {"repair", [](Bridge& b) { return b.RepairService(); }, "service"},
  };
  CommandResult cancelled{126, "", "Request dismissed"};
  CommandResult refused{1, "{\"error\":\"the portal refused\",\"ok\":false}\n", ""};
  for (const Case& c : cases) {
    // Each action meets a dismissed prompt and a refusal from the agent, and both outcomes must
    // clear Busy.
    for (auto outcome : {&cancelled, &refused}) {
      runner.answer("pkexec", *outcome);
      busySeen.clear();
      auto b = make();
      Error err = c.op(*b);
      EXPECT_EQ(err.message(), outcome == &cancelled ? kPromptCancelled : "the portal refused") << c.name;
      ASSERT_GE(busySeen.size(), 2u) << c.name;
      EXPECT_NE(std::find(busySeen.begin(), busySeen.end(), c.marker), busySeen.end()) << c.name;
      EXPECT_EQ(busySeen.back(), "") << c.name;
      EXPECT_EQ(b->snapshot().Busy, "") << c.name;
    }
    // The prompt can't even start.
    runner.fail("pkexec", Error("exec pkexec: No such file or directory"));
    busySeen.clear();
    auto b = make();
    // When the prompt program can't start, its error passes through unchanged and Busy is still
    // cleared.
    EXPECT_EQ(c.op(*b).message(), "exec pkexec: No such file or directory");
    EXPECT_EQ(busySeen.back(), "") << c.name;
  }
}

TEST_F(AdminActions, LeaveAndRepairArguments) {
  agent.setStatus(200, agentStatus("0.2.1", {agentMembership()}));
  runner.answer("pkexec", {0, "{\"ok\":true}\n", ""});
  auto b = make();
  // An ID missing from the agent's status is refused before any prompt.
  EXPECT_EQ(b->Leave("GONE-9").message(), "that business isn't on this device any more");
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_FALSE(b->Leave("ACME-1"));
  EXPECT_FALSE(b->RepairService());
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"pkexec", agentPath(), "admin", "leave", "--id", "ACME-1"}));
  // Repair runs admin install.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"pkexec", agentPath(), "admin", "install"}));
}

TEST_F(AdminActions, MissingAgentProgram) {
  opts.agentPath = [this]() -> Result<std::string> { return dir.path + "/nowhere/tessaroute-agent"; };
  auto b = make();
  // A missing agent program is reported before any prompt, with Busy cleared.
  EXPECT_EQ(b->RepairService().message(), kAgentMissing);
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(busySeen.back(), "");
}

}  // namespace
}  // namespace tr::desktop
