/*
 * Collects tray menu items under one mutex, turns them into shell menu entries and forwards the
 * tray model's application calls to the shell. menuChanged takes a snapshot through entries() and
 * passes it to Shell::setMenu.
 */
#include "desktop/shell_tray.h"

#include "common/json.h"
#include "desktop/shell_channel.h"

namespace tr::desktop {

void ShellMenu::clear() {
  std::lock_guard<std::mutex> g(mu_);
  items_.clear();
}

TrayMenuItem& ShellMenu::add(const std::string& label) {
  std::lock_guard<std::mutex> g(mu_);
  return items_.emplace_back(*this, label, false);
}

void ShellMenu::addSeparator() {
  std::lock_guard<std::mutex> g(mu_);
  items_.emplace_back(*this, "", true);
}

void ShellMenu::Item::disable() {
  std::lock_guard<std::mutex> g(menu_.mu_);
  enabled_ = false;
}

void ShellMenu::Item::onClick(std::function<void()> action) {
  std::lock_guard<std::mutex> g(menu_.mu_);
  action_ = std::move(action);
}

std::vector<MenuEntry> ShellMenu::entries() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<MenuEntry> out;
  for (const Item& item : items_) {
    MenuEntry e;
    e.separator = item.separator_;
    e.label = item.label_;
    e.enabled = item.enabled_;
    if (item.action_) {
      // The copied action is wrapped so that a click hands it to start_ instead of running it on
      // the shell's thread.
      e.action = [start = start_, action = item.action_] { start(action); };
    }
    out.push_back(std::move(e));
  }
  return out;
}

void ShellTrayApp::emitState(const Snapshot& snap) {
  shell_.runScript(eventScript("state", json::dump(toJSON(snap))));
}

}  // namespace tr::desktop
