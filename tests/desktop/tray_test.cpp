/*
 * Tests the tray model: phaseText, trayTooltip, trayMenuKey, buildTrayMenu and TrayPresenter.
 * FakeMenu keeps its items as text lines, and FakeApp records or counts each callback it gets. The
 * bridge points at port 1, where nothing listens, so the menu actions the tests click fail in a
 * known way. TrayPresenter is checked to update the tooltip and window state on every snapshot,
 * but to rebuild the menu only when the menu key changes.
 */
#include "desktop/tray_model.h"

#include <gtest/gtest.h>

#include "desktop/bridge.h"
#include "tests/desktop/test_servers.h"

namespace tr::desktop {
namespace {

using testing::FakeAgent;
using testing::TempDir;
using testing::testOptions;

// A menu that keeps its items as text: "-" for a separator, a leading "(x)"
// for a disabled item.
struct FakeMenu : TrayMenu {
  struct Item : TrayMenuItem {
    std::string label;
    bool enabled = true;
    std::function<void()> action;
    // A disabled item keeps its action; only its text line gets the (x) mark.
    void disable() override { enabled = false; }
    void onClick(std::function<void()> a) override { action = std::move(a); }
  };
  std::vector<std::unique_ptr<Item>> items;
  int builds = 0;
  // builds counts the clears, one per menu rebuild.
  void clear() override {
    items.clear();
    ++builds;
  }
  TrayMenuItem& add(const std::string& label) override {
    items.push_back(std::make_unique<Item>());
    items.back()->label = label;
    return *items.back();
  }
  void addSeparator() override {
    items.push_back(std::make_unique<Item>());
    items.back()->label = "-";
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& i : items) out.push_back((i->enabled ? "" : "(x) ") + i->label);
    return out;
  }
  // Runs the first item with the label that has an action; with no match it records a failure and
  // the test goes on.
  void click(const std::string& label) {
    for (auto& i : items)
      if (i->label == label && i->action) return i->action();
    ADD_FAILURE() << "no item " << label;
  }
};

struct FakeApp : TrayApp {
  std::vector<std::pair<std::string, std::string>> alerts;
  bool quitted = false;
  int states = 0, menuChanges = 0;
  std::string tooltip;
  void alert(const std::string& t, const std::string& m) override { alerts.push_back({t, m}); }
  void quit() override { quitted = true; }
  void emitState(const Snapshot&) override { ++states; }
  void setTooltip(const std::string& t) override { tooltip = t; }
  void menuChanged() override { ++menuChanges; }
};

// The server has an address, a name and is online, so the phase text depends only on what each
// case changes.
Membership member(std::string id, std::string name, std::string role, std::string phase) {
  Membership m;
  m.ID = std::move(id);
  m.BusinessName = std::move(name);
  m.Role = std::move(role);
  m.Status.Phase = std::move(phase);
  m.config.ServerAddress = "100.64.0.1";
  m.config.ServerName = "Front office PC";
  m.config.ServerOnline = true;
  return m;
}

Snapshot running(std::vector<Membership> ms) {
  Snapshot s;
  s.ServiceRunning = true;
  // An empty ServiceStatus with the given memberships, and the service marked as running.
  s.Service = ServiceStatus{};
  s.Service->Memberships = List<Membership>(std::move(ms));
  return s;
}

TEST(TrayModel, PhaseText) {
  struct Case {
    std::function<void(Membership&)> change;
    std::string want;
  } cases[] = {
      {[](Membership&) {}, "Connected"},
      {[](Membership& m) { m.Paused = true; m.Status.Phase = "error"; }, "Switched off"},
      {[](Membership& m) { m.Status.Phase = "error"; }, "Reconnecting"},
      {[](Membership& m) { m.Role = "server"; }, "Serving branches"},
      {[](Membership& m) { m.config.ServerAddress = ""; }, "Waiting for the main server"},
      {[](Membership& m) { m.config.ServerOnline = false; }, "Waiting for the main server"},
      {[](Membership& m) { m.Status.ServerReachable = false; }, "Can't reach the main server"},
      {[](Membership& m) { m.Status.ServerReachable = true; }, "Connected"},
      {[](Membership& m) { m.Status.Phase = "starting"; }, "Connecting"},
      {[](Membership& m) { m.Status.Phase = "paused"; }, "Connecting"},
      {[](Membership& m) { m.Status.Phase = "paused"; m.Paused = true; }, "Switched off"},
  };
  // Each case starts from a fresh online branch. Paused wins over an error phase, and a server
  // role wins over the server checks. A missing or offline server wins over reachability. Only an
  // explicit false gives Can't reach; unset and true both read Connected.
  for (size_t i = 0; i < std::size(cases); ++i) {
    Membership m = member("A-1", "Acme", "branch", "online");
    cases[i].change(m);
    EXPECT_EQ(phaseText(m), cases[i].want) << "case " << i;
  }
}

struct TrayTest : ::testing::Test {
  FakeAgent agent;
  TempDir dir;
  RecordingRunner runner;
  // Nothing listens on port 1, so bridge calls made by menu actions fail.
  Bridge bridge{testOptions("http://127.0.0.1:1", dir.path, &runner)};
  FakeApp app;
  FakeMenu menu;
  int shown = 0;
  // The show callback counts how often the window was asked for.
  void build(const Snapshot& s) { buildTrayMenu(app, menu, bridge, [this] { ++shown; }, s); }
};

TEST_F(TrayTest, StoppedAndEmpty) {
  // A default Snapshot has the service not running.
  Snapshot stopped;
  EXPECT_EQ(trayTooltip(stopped), "Tessaroute: service not running");
  build(stopped);
  EXPECT_EQ(menu.lines(), (std::vector<std::string>{"(x) Tessaroute service isn't running", "-", "Show Tessaroute",
                                                    "Quit Tessaroute"}));
  // Show calls the callback; Quit calls app.quit.
  menu.click("Show Tessaroute");
  menu.click("Quit Tessaroute");
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(app.quitted);

  // Running but with no memberships reads as not set up yet.
  Snapshot empty = running({});
  EXPECT_EQ(trayTooltip(empty), "Tessaroute: not set up yet");
  build(empty);
  EXPECT_EQ(menu.lines(), (std::vector<std::string>{"(x) Not connected to a business yet", "-", "Show Tessaroute",
                                                    "Quit Tessaroute"}));
}

TEST_F(TrayTest, MembershipsAndTheirActions) {
  Membership waiting = member("W-3", "Wells", "branch", "online");
  waiting.config.ServerAddress = "";
  waiting.config.ServerName = "";
  Membership off = member("B-2", "Beta", "branch", "online");
  off.Paused = true;
  // The menu follows the order of the memberships list. A server membership gets only its disabled
  // status line. A branch without a server address gets a disabled open item with the generic
  // label.
  Snapshot s = running({member("A-1", "Acme", "branch", "online"), off, member("S-4", "Own", "server", "online"), waiting});
  EXPECT_EQ(trayTooltip(s),
            "Tessaroute\nAcme: Connected\nBeta: Switched off\nOwn: Serving branches\nWells: Waiting for the main server");
  build(s);
  EXPECT_EQ(menu.lines(), (std::vector<std::string>{
                              "(x) Acme: Connected", "Open Front office PC", "Switch off", "-",
                              "(x) Beta: Switched off", "Switch on", "-",
                              "(x) Own: Serving branches", "-",
                              "(x) Wells: Waiting for the main server", "(x) Open main server", "Switch off", "-",
                              "Show Tessaroute", "Quit Tessaroute"}));

  // The agent isn't running here, so the actions fail: OpenServer shows its
  // error under the captured server name, SetOn shows nothing.
  menu.click("Open main server");
  // Switch on belongs to the paused Beta; its failure shows no alert, so only one alert is
  // recorded.
  menu.click("Switch on");
  ASSERT_EQ(app.alerts.size(), 1u);
  // The alert title uses the server label captured when the menu was built.
  EXPECT_EQ(app.alerts[0].first, "Couldn't open main server");
  EXPECT_EQ(app.alerts[0].second, "that business isn't on this device any more");
}

TEST_F(TrayTest, MenuKeyAndPresenter) {
  Snapshot s = running({member("A-1", "Acme", "branch", "online")});
  // The key holds only what shapes the menu: the running flag, then for each membership its id,
  // role, phase text, server name and a flag, each ending with a semicolon.
  EXPECT_EQ(trayMenuKey(s), "true|A-1|branch|Connected|Front office PC|true;");
  EXPECT_EQ(trayMenuKey(Snapshot{}), "false|");

  TrayPresenter presenter(app, menu, bridge, [] {});
  // The first menu is built for the stopped state without calling menuChanged.
  presenter.buildFirstMenu();
  EXPECT_EQ(menu.lines().front(), "(x) Tessaroute service isn't running");
  EXPECT_EQ(app.menuChanges, 0);

  // The running snapshot's key differs from the stopped one, so the menu is rebuilt and
  // menuChanged fires.
  presenter(s);
  EXPECT_EQ(app.menuChanges, 1);
  // A heartbeat or a business's name: tooltip and window, no rebuild.
  s.Service->Memberships[0].Status.LastHeartbeat = Time::now();
  s.Service->Memberships[0].BusinessName = "Acme Dental";
  // The business name is not in the key, so the tooltip changes while the menu keeps its old
  // label.
  presenter(s);
  EXPECT_EQ(app.menuChanges, 1);
  EXPECT_EQ(app.tooltip, "Tessaroute\nAcme Dental: Connected");
  EXPECT_EQ(menu.lines().front(), "(x) Acme: Connected");
  // Online to error rebuilds.
  s.Service->Memberships[0].Status.Phase = "error";
  presenter(s);
  EXPECT_EQ(app.menuChanges, 2);
  EXPECT_EQ(menu.lines().front(), "(x) Acme Dental: Reconnecting");
  // emitState ran for all three snapshots, whether or not the menu was rebuilt.
  EXPECT_EQ(app.states, 3);
}

}  // namespace
}  // namespace tr::desktop
