// The service manager of macOS: a property list in /Library/LaunchDaemons,
// loaded and unloaded with launchctl. Kept free of macOS calls so that its
// file and its commands are checked on every platform.
#pragma once

#include <string>

#include "agent/service_manager.h"

namespace tr::agent {

inline constexpr const char* kLaunchDaemonsDir = "/Library/LaunchDaemons";

// The property list of a system-wide service, keys in sorted order.
std::string launchdPlist(const ServiceDefinition& d);

class launchdManager : public ServiceManager {
 public:
  explicit launchdManager(CommandRunner& runner, std::string daemonsDir = kLaunchDaemonsDir,
                          std::string launchctl = "/bin/launchctl");
  std::string definitionPath(const ServiceDefinition& d) const override;
  Error install(const ServiceDefinition& d) override;
  Error uninstall(const ServiceDefinition& d) override;
  Error start(const ServiceDefinition& d) override;
  Error stop(const ServiceDefinition& d) override;

 private:
  CommandRunner& runner_;
  std::string dir_;
  std::string launchctl_;
};

}  // namespace tr::agent
