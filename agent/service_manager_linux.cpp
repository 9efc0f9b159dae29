/*
 * Returns a systemd manager that runs its commands through the given runner.
 */
#include "agent/service_systemd.h"

namespace tr::agent {

std::unique_ptr<ServiceManager> systemServiceManager(CommandRunner& runner) {
  return std::make_unique<systemdManager>(runner);
}

}  // namespace tr::agent
