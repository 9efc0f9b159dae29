/*
 * Turns a service snapshot into the menu-bar icon's status words, tooltip and menu, and decides
 * when the menu must be rebuilt. TrayPresenter takes each snapshot, passes it to the window,
 * refreshes the tooltip, then compares trayMenuKey with the last key and calls buildTrayMenu only
 * when it differs. phaseText feeds the tooltip, the item labels and the key, so any change of
 * status word also forces a rebuild.
 */
#include "desktop/tray_model.h"

#include "desktop/bridge.h"

namespace tr::desktop {
namespace {

// A snapshot without a service record reads as having no memberships; the static empty vector lets
// callers bind a reference in both cases.
const std::vector<Membership>& memberships(const Snapshot& s) {
  static const std::vector<Membership> none;
  return s.Service ? s.Service->Memberships : none;
}

std::string serverLabel(const Membership& m) {
  return m.config.ServerName.empty() ? "main server" : m.config.ServerName;
}

// A paused membership gets only a switch-on item, and a non-branch one only its status line. The
// id is captured by value, while bridge and app are captured by reference and so must outlive the
// menu's actions.
void addMembershipItems(TrayApp& app, TrayMenu& menu, Bridge& bridge, const Membership& m) {
  menu.add(m.BusinessName + ": " + phaseText(m)).disable();
  std::string id = m.ID;
  if (m.Paused) {
    menu.add("Switch on").onClick([&bridge, id] { (void)bridge.SetOn(id, true); });
    return;
  }
  if (m.Role != "branch") return;
  std::string server = serverLabel(m);
  TrayMenuItem& open = menu.add("Open " + server);
  if (m.config.ServerAddress.empty()) open.disable();
  open.onClick([&app, &bridge, id, server] {
    if (Error err = bridge.OpenServer(id)) app.alert("Couldn't open " + server, err.message());
  });
  menu.add("Switch off").onClick([&bridge, id] { (void)bridge.SetOn(id, false); });
}

}  // namespace

std::string phaseText(const Membership& m) {
  const std::string& phase = m.Status.Phase;
  if (m.Paused) return "Switched off";
  if (phase == "error") return "Reconnecting";
  if (phase != "online") return "Connecting";
  if (m.Role != "branch") return "Serving branches";
  if (m.config.ServerAddress.empty() || !m.config.ServerOnline) return "Waiting for the main server";
  // ServerReachable is optional: an unknown value counts as reachable, and only an explicit false
  // gives this word.
  if (m.Status.ServerReachable && !*m.Status.ServerReachable) return "Can't reach the main server";
  return "Connected";
}

std::string trayTooltip(const Snapshot& s) {
  if (!s.ServiceRunning) return "Tessaroute: service not running";
  const auto& ms = memberships(s);
  if (ms.empty()) return "Tessaroute: not set up yet";
  std::string text = "Tessaroute";
  for (const Membership& m : ms) text += "\n" + m.BusinessName + ": " + phaseText(m);
  return text;
}

std::string trayMenuKey(const Snapshot& s) {
  std::string key = std::string(s.ServiceRunning ? "true" : "false") + "|";
  for (const Membership& m : memberships(s)) {
    key += m.ID + "|" + m.Role + "|" + phaseText(m) + "|" + m.config.ServerName + "|" +
           (m.config.ServerAddress.empty() ? "false" : "true") + ";";
  }
  return key;
}

void buildTrayMenu(TrayApp& app, TrayMenu& menu, Bridge& bridge, std::function<void()> showWindow,
                   const Snapshot& s) {
  menu.clear();
  const auto& ms = memberships(s);
  if (!s.ServiceRunning) {
    menu.add("Tessaroute service isn't running").disable();
  } else if (!ms.empty()) {
    for (size_t i = 0; i < ms.size(); ++i) {
      if (i > 0) menu.addSeparator();
      addMembershipItems(app, menu, bridge, ms[i]);
    }
  } else {
    menu.add("Not connected to a business yet").disable();
  }
  menu.addSeparator();
  menu.add("Show Tessaroute").onClick(std::move(showWindow));
  menu.add("Quit Tessaroute").onClick([&app] { app.quit(); });
}

void TrayPresenter::buildFirstMenu() {
  buildTrayMenu(app_, menu_, bridge_, showWindow_, Snapshot{});
}

void TrayPresenter::operator()(const Snapshot& s) {
  app_.emitState(s);
  app_.setTooltip(trayTooltip(s));
  std::string key = trayMenuKey(s);
  // The key covers each membership's id, role, status word, server name and whether an address
  // exists, so a change only in a business name leaves the old menu in place.
  if (key == lastKey_) return;
  lastKey_ = key;
  buildTrayMenu(app_, menu_, bridge_, showWindow_, s);
  app_.menuChanged();
}

}  // namespace tr::desktop
