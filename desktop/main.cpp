// Tessaroute, the desktop app: one window over the background agent and a
// menu-bar icon. A second launch hands over to the copy that already runs.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/version.h"
#include "desktop/shell_app.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tr::desktop;
  AppOptions opts;
  for (int i = 1; i < argc; i++) opts.args.emplace_back(argv[i]);
  // The product always talks to the agent's fixed address; only a
  // development build under test may be pointed at another agent.
  if (std::string(tr::kVersion) == "dev") {
    if (std::string addr = env("TESSAROUTE_TEST_SERVICE"); !addr.empty()) opts.bridge.serviceAddress = addr;
    opts.testHooks = env("TESSAROUTE_TEST_HOOKS") == "1";
  }

  auto dir = userRuntimeDir();
  if (!dir.ok()) {
    tr::Logger().log("finding the runtime directory: " + dir.error().message());
    return 1;
  }
  opts.runtimeDir = *dir;
  auto instance = SingleInstance::claim(*dir, kAppIdentifier);
  if (!instance.ok()) {
    tr::Logger().log("checking for a running copy: " + instance.error().message());
    return 1;
  }
  if (!(*instance)->primary()) return showRunningCopy(**instance);
  return runApp(std::move(opts), std::move(*instance));
}
