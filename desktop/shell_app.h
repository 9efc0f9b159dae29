// The app from start to end: creates the Bridge, the shell with its window
// and menu-bar icon, wires the page's calls and the icon's menu to the
// Bridge, answers later launches through the single-instance socket, starts
// the background tasks and runs the shell until the user quits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desktop/bridge.h"
#include "desktop/shell_instance.h"
#include "desktop/shell_tasks.h"

namespace tr::desktop {

struct AppOptions {
  std::vector<std::string> args;  // the command line after the program's name
  BridgeOptions bridge;
  TaskTimings timings;
  std::string runtimeDir;
  // Development builds under test: the instance socket also answers
  // "eval <script>", "visible", "screenshot <path>", "close", "menu",
  // "click <menu item>" and "quit".
  bool testHooks = false;
};

// "--background" anywhere among the arguments, compared exactly.
bool hasBackgroundFlag(const std::vector<std::string>& args);

// Runs the app in the process that holds the single-instance claim and
// gives the process's exit status.
int runApp(AppOptions opts, std::unique_ptr<SingleInstance> instance);

// A later launch: asks the running copy to show its window. Gives the exit status.
int showRunningCopy(const SingleInstance& instance);

}  // namespace tr::desktop
