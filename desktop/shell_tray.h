// The menu-bar icon's side of the shared code: a menu that the tray model
// fills (from any task) and the shell then shows, and the application calls
// the tray model makes, carried to the shell. Item actions run off the main
// thread, since opening the main server or switching a business may block.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell.h"
#include "desktop/tray_model.h"

namespace tr::desktop {

// Starts a job on a task of its own.
using TaskStarter = std::function<void(std::function<void()>)>;

class ShellMenu : public TrayMenu {
 public:
  explicit ShellMenu(TaskStarter start) : start_(std::move(start)) {}

  void clear() override;
  TrayMenuItem& add(const std::string& label) override;
  void addSeparator() override;

  // The menu as the shell shows it; each click starts the item's action as a task.
  std::vector<MenuEntry> entries() const;

 private:
  class Item : public TrayMenuItem {
   public:
    Item(ShellMenu& menu, std::string label, bool separator)
        : menu_(menu), label_(std::move(label)), separator_(separator) {}
    void disable() override;
    void onClick(std::function<void()> action) override;

   private:
    friend class ShellMenu;
    ShellMenu& menu_;
    std::string label_;
    bool separator_;
    bool enabled_ = true;
    std::function<void()> action_;
  };

  TaskStarter start_;
  mutable std::mutex mu_;  // guards items_ and every item's fields
  std::deque<Item> items_;  // a deque keeps the references that add() handed out
};

class ShellTrayApp : public TrayApp {
 public:
  ShellTrayApp(Shell& shell, ShellMenu& menu) : shell_(shell), menu_(menu) {}

  void alert(const std::string& title, const std::string& message) override { shell_.alert(title, message); }
  void quit() override { shell_.quit(); }
  void emitState(const Snapshot& snap) override;
  void setTooltip(const std::string& text) override { shell_.setTooltip(text); }
  void menuChanged() override { shell_.setMenu(menu_.entries()); }

 private:
  Shell& shell_;
  ShellMenu& menu_;
};

}  // namespace tr::desktop
