/*
 * Returns a launchd manager that runs its commands through the given runner.
 */
#include "agent/service_launchd.h"

namespace tr::agent {

std::unique_ptr<ServiceManager> systemServiceManager(CommandRunner& runner) {
  return std::make_unique<launchdManager>(runner);
}

}  // namespace tr::agent
