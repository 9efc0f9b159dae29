// The menu-bar icon as the shell receives it: the tray model fills the
// shared menu, the shell gets whole menus, tooltips and "state" scripts, and
// a click starts its action as a task instead of running it on the main thread.
#include <gtest/gtest.h>

#include <mutex>

#include "desktop/bridge.h"
#include "desktop/shell_tray.h"
#include "tests/desktop/test_servers.h"

namespace tr::desktop {
namespace {

using testing::agentMembership;
using testing::agentStatus;
using testing::FakeAgent;
using testing::TempDir;
using testing::testOptions;

// Records menus, tooltips, scripts, quits and window shows, each under mu; every other Shell call
// does nothing.
struct RecordingShell : Shell {
  std::mutex mu;
  std::vector<std::vector<MenuEntry>> menus;
  std::vector<std::string> tooltips, scripts;
  int quits = 0, shows = 0;

  Error run() override { return Error(); }
  void quit() override { std::lock_guard<std::mutex> g(mu); quits++; }
  void showWindow() override { std::lock_guard<std::mutex> g(mu); shows++; }
  void runScript(const std::string& js) override { std::lock_guard<std::mutex> g(mu); scripts.push_back(js); }
  void setTooltip(const std::string& t) override { std::lock_guard<std::mutex> g(mu); tooltips.push_back(t); }
  void setMenu(std::vector<MenuEntry> e) override { std::lock_guard<std::mutex> g(mu); menus.push_back(std::move(e)); }
  void alert(const std::string&, const std::string&) override {}
  void evaluate(const std::string&, std::function<void(Result<std::string>)>) override {}
  void windowVisible(std::function<void(bool)>) override {}
  void screenshot(const std::string&, std::function<void(Error)>) override {}
  void pressClose() override {}
  void menuLines(std::function<void(std::vector<std::string>)>) override {}
  void clickMenuItem(const std::string&) override {}
};

// "-" for a separator, "(x) " before a disabled item.
std::vector<std::string> lines(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const MenuEntry& e : menu) out.push_back(e.separator ? "-" : (e.enabled ? "" : "(x) ") + e.label);
  return out;
}

// Runs the action of the first item that has both this label and an action; a label with no
// clickable item fails the test.
void click(const std::vector<MenuEntry>& menu, const std::string& label) {
  for (const MenuEntry& e : menu) {
    if (e.label == label && e.action) return e.action();
  }
  ADD_FAILURE() << "no clickable item " << label;
}

struct TrayFixture : ::testing::Test {
  FakeAgent agent;
  TempDir dir;
  Bridge bridge{testOptions(agent.base(), dir.path, nullptr)};
  RecordingShell shell;
  std::vector<std::function<void()>> started;  // tasks the menu started
  // The menu's task starter queues jobs in started instead of running them, so the tests decide
  // when a click's action runs.
  ShellMenu menu{[this](std::function<void()> job) { started.push_back(std::move(job)); }};
  ShellTrayApp app{shell, menu};
  int windowShows = 0;
  TrayPresenter presenter{app, menu, bridge, [this] { windowShows++; }};

  void SetUp() override {
    // Every snapshot the bridge pushes goes to the presenter. The first menu is built and handed
    // to the shell before any refresh, so menus[0] is always that first menu.
    bridge.setListener([this](const Snapshot& s) { presenter(s); });
    presenter.buildFirstMenu();
    shell.setMenu(menu.entries());
  }
  void runStarted() {
    // Moved out and cleared before running, so a job that starts another task adds it to a fresh
    // list rather than to the one being looped over.
    auto jobs = std::move(started);
    started.clear();
    for (auto& job : jobs) job();
  }
};

TEST_F(TrayFixture, TheFirstMenuReadsAsServiceNotRunningAndItsItemsWork) {
  ASSERT_EQ(shell.menus.size(), 1u);
  // The status line is disabled, and a separator splits it from the two app actions.
  EXPECT_EQ(lines(shell.menus[0]),
            (std::vector<std::string>{"(x) Tessaroute service isn't running", "-", "Show Tessaroute", "Quit Tessaroute"}));
  click(shell.menus[0], "Show Tessaroute");
  click(shell.menus[0], "Quit Tessaroute");
  EXPECT_EQ(windowShows, 0);  // not on the clicking thread
  EXPECT_EQ(shell.quits, 0);
  ASSERT_EQ(started.size(), 2u);
  runStarted();
  EXPECT_EQ(windowShows, 1);
  EXPECT_EQ(shell.quits, 1);
}

TEST_F(TrayFixture, ChangedSnapshotsReachTheWindowTooltipAndMenu) {
  // The first real status rebuilds the menu with the business status line, an open item and a
  // switch-off item.
  agent.setStatus(200, agentStatus("0.2.1", {agentMembership()}));
  bridge.refresh();
  ASSERT_EQ(shell.menus.size(), 2u);
  EXPECT_EQ(lines(shell.menus[1]),
            (std::vector<std::string>{"(x) Acme Dental: Connected", "Open Front office PC", "Switch off", "-",
                                      "Show Tessaroute", "Quit Tessaroute"}));
  // The tooltip joins the app name and the status line with a newline, and the window gets exactly
  // one "state" event script.
  EXPECT_EQ(shell.tooltips.back(), "Tessaroute\nAcme Dental: Connected");
  ASSERT_EQ(shell.scripts.size(), 1u);
  EXPECT_EQ(shell.scripts[0].rfind("globalThis.__tessaroute && globalThis.__tessaroute.emit(\"state\", {", 0), 0u);
  EXPECT_NE(shell.scripts[0].find("\"businessName\":\"Acme Dental\""), std::string::npos);

  // Nothing changed: nothing is pushed.
  bridge.refresh();
  EXPECT_EQ(shell.scripts.size(), 1u);
  EXPECT_EQ(shell.menus.size(), 2u);

  // A new name reaches the window and the tooltip, but the menu keeps its items.
  agent.setStatus(200, agentStatus("0.2.1", {agentMembership({{"businessName", "\"Acme Dental Care\""}})}));
  bridge.refresh();
  EXPECT_EQ(shell.scripts.size(), 2u);
  EXPECT_EQ(shell.tooltips.back(), "Tessaroute\nAcme Dental Care: Connected");
  EXPECT_EQ(shell.menus.size(), 2u);

  // Switch off also runs only as a task, and running it sends an /api/pause request to the agent.
  click(shell.menus[1], "Switch off");
  ASSERT_EQ(started.size(), 1u);
  runStarted();
  bool paused = false;
  for (const auto& r : agent.requests()) paused |= r.path == "/api/pause";
  EXPECT_TRUE(paused);
}

}  // namespace
}  // namespace tr::desktop
