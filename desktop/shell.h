// The desktop shell: the app's one web-view window, its menu-bar icon and the
// few application calls around them. One interface, two implementations
// (GTK + WebKitGTK + AppIndicator on Linux, AppKit + WKWebView +
// NSStatusItem on macOS); every decision that is not toolkit plumbing lives
// in the shared code that drives it (shell_app).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "desktop/assets.h"
#include "desktop/autostart.h"

namespace tr::desktop {

struct WindowSettings {
  std::string name = "main";
  std::string title = "Tessaroute";
  int width = 460;  // points
  int height = 680;
  int minWidth = 400;
  int minHeight = 520;
  uint8_t red = 244, green = 246, blue = 249, alpha = 255;  // shown before the page paints
  std::string startURL;
  bool hidden = false;    // started with "--background"
  bool devTools = false;  // development builds only
  int dragHeight = 44;    // the top strip that moves the window (macOS, where the page fills the title bar)
};

// The main window's settings for this launch.
WindowSettings mainWindowSettings(bool background, const std::string& version);

// One row of the menu-bar icon's menu.
struct MenuEntry {
  bool separator = false;
  std::string label;
  bool enabled = true;
  std::function<void()> action;  // called on the main thread; must not block
};

struct ShellOptions {
  std::string appName = "Tessaroute";
  WindowSettings window;
  FileTree frontend;            // served on the window's own origin
  std::string trayIconPNG;      // a template image
  std::string runtimeDir;       // where a shell may keep files of this run (the icon on Linux)
  // A message the page posted, with the address of the page that sent it.
  std::function<void(const std::string& message, const std::string& pageURL)> onMessage;
  // The user reopened the running app (its Dock icon on macOS).
  std::function<void()> onReopen;
};

// Every call but run() may come from any thread: the shell carries the work
// over to its main thread and returns at once.
class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop on the main thread until quit().
  virtual Error run() = 0;
  virtual void quit() = 0;

  // Shows the window, brings it to the front and gives it the keyboard focus.
  virtual void showWindow() = 0;
  // Runs a script in the page; its result is not wanted.
  virtual void runScript(const std::string& js) = 0;

  virtual void setTooltip(const std::string& text) = 0;
  // Replaces the icon's menu.
  virtual void setMenu(std::vector<MenuEntry> entries) = 0;
  // An error alert (critical style, one default button); does not wait for it.
  virtual void alert(const std::string& title, const std::string& message) = 0;

  // For tests of the running app (development builds): a script's result as
  // text, whether the window shows, a picture of the window as PNG, a click
  // on the window's close button, the icon's menu as shown (one line per
  // item: "-" for a separator, "(x) " before a disabled item) and a click on
  // one of its enabled items.
  virtual void evaluate(const std::string& js, std::function<void(Result<std::string>)> done) = 0;
  virtual void windowVisible(std::function<void(bool)> done) = 0;
  virtual void screenshot(const std::string& path, std::function<void(Error)> done) = 0;
  virtual void pressClose() = 0;
  virtual void menuLines(std::function<void(std::vector<std::string>)> done) = 0;
  virtual void clickMenuItem(const std::string& label) = 0;
};

// Creates the application, its window (hidden when asked) and its menu-bar
// icon with an empty menu. Call on the main thread, before anything else
// touches the toolkit.
Result<std::unique_ptr<Shell>> createShell(ShellOptions opts);

// The shell's launch-at-sign-in facility for this app, started with
// "--background" under the app's identifier.
std::shared_ptr<Autostart> createAutostart();

}  // namespace tr::desktop
