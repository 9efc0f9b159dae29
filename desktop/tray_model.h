// What the menu-bar icon shows: a status word per membership, the tooltip,
// the menu and the key that says when the menu must be rebuilt. The shell
// supplies the menu and the few application calls through small interfaces.
#pragma once

#include <functional>
#include <string>

#include "desktop/service.h"

namespace tr::desktop {

class Bridge;

class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual void disable() = 0;
  // Runs on a task of the shell's choosing; it may block.
  virtual void onClick(std::function<void()> action) = 0;
};

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  virtual void clear() = 0;
  // The item stays valid until the next clear().
  virtual TrayMenuItem& add(const std::string& label) = 0;
  virtual void addSeparator() = 0;
};

// The application calls the menu and its listener need.
class TrayApp {
 public:
  virtual ~TrayApp() = default;
  virtual void alert(const std::string& title, const std::string& message) = 0;  // critical style
  virtual void quit() = 0;
  virtual void emitState(const Snapshot& snap) = 0;  // the window's "state" event
  virtual void setTooltip(const std::string& text) = 0;
  virtual void menuChanged() = 0;
};

std::string phaseText(const Membership& m);
std::string trayTooltip(const Snapshot& s);
// Changes exactly when the menu's items change (a business's name aside).
std::string trayMenuKey(const Snapshot& s);

// Empties the menu and fills it for the snapshot. Item actions capture the
// membership id and server name at build time.
void buildTrayMenu(TrayApp& app, TrayMenu& menu, Bridge& bridge, std::function<void()> showWindow,
                   const Snapshot& s);

// The Bridge's listener for the window and the icon: the window gets every
// changed snapshot, the tooltip follows it, and the menu is rebuilt only when
// its key changed. The Bridge serialises the calls.
class TrayPresenter {
 public:
  TrayPresenter(TrayApp& app, TrayMenu& menu, Bridge& bridge, std::function<void()> showWindow)
      : app_(app), menu_(menu), bridge_(bridge), showWindow_(std::move(showWindow)) {}

  // The first menu, built before the shell runs: the service reads as not running.
  void buildFirstMenu();
  void operator()(const Snapshot& s);

 private:
  TrayApp& app_;
  TrayMenu& menu_;
  Bridge& bridge_;
  std::function<void()> showWindow_;
  std::string lastKey_;
};

}  // namespace tr::desktop
