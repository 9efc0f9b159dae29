// The system's service manager as the agent sees it: the definition of the
// service, the four operations that installation and removal use (launchd
// on macOS, systemd on Linux, each running its commands through a
// CommandRunner), and the run loop of `run`: start, wait for a termination
// signal, stop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/process.h"

namespace tr::agent {

struct ServiceDefinition {
  std::string name = "TessarouteAgent";
  std::string displayName = "Tessaroute";
  std::string description = "Connects this device to the private Tessaroute networks of the businesses it belongs to.";
  std::string executable;
  std::vector<std::string> arguments = {"run"};
  // Options; launchd reads only the two flags.
  std::string startType = "automatic";
  std::string onFailure = "restart";
  std::string onFailureDelayDuration = "10s";
  bool keepAlive = true;
  bool runAtLoad = true;
};

ServiceDefinition serviceDefinition(const std::string& executable);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Where install writes the definition file.
  virtual std::string definitionPath(const ServiceDefinition& d) const = 0;
  // Writes the definition file; refuses when it exists ("Init already exists: %s").
  virtual Error install(const ServiceDefinition& d) = 0;
  // Stops the service (outcome ignored) and deletes the definition file; a
  // missing file is an error of kind kNotExist.
  virtual Error uninstall(const ServiceDefinition& d) = 0;
  virtual Error start(const ServiceDefinition& d) = 0;
  virtual Error stop(const ServiceDefinition& d) = 0;
};

// The platform's service manager, running its commands through runner.
std::unique_ptr<ServiceManager> systemServiceManager(CommandRunner& runner);

// Runs a service-manager command; failures read "%q failed: %v" (could not
// run), "%q failed with stderr: %s" (when stderrFails and it wrote anything
// but a note that ends in "Operation now in progress") or "exit status %d".
Error runManagerCommand(CommandRunner& runner, const std::string& name, const std::vector<std::string>& argv,
                        bool stderrFails);

// The two callbacks the service manager calls in `run`.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

// Blocks SIGTERM and SIGINT in the calling thread. Call it before any other
// thread starts, so that every thread inherits the mask and only the
// sigwait of runUntilSignal receives them.
void blockTerminationSignals();
// Calls Start, waits for SIGTERM or SIGINT, calls Stop and returns its
// outcome (or Start's failure).
Error runUntilSignal(ServiceProgram& program);

}  // namespace tr::agent
