// The Linux counterpart of the launchd service: a systemd unit with the same
// meaning (start at boot, restart whenever it ends, 10 s apart), enabled and
// started with systemctl. Free of Linux calls so it is checked everywhere.
#pragma once

#include <string>

#include "agent/service_manager.h"

namespace tr::agent {

inline constexpr const char* kSystemdUnitDir = "/etc/systemd/system";

std::string systemdUnit(const ServiceDefinition& d);

class systemdManager : public ServiceManager {
 public:
  explicit systemdManager(CommandRunner& runner, std::string unitDir = kSystemdUnitDir,
                          std::string systemctl = "/bin/systemctl");
  std::string definitionPath(const ServiceDefinition& d) const override;
  Error install(const ServiceDefinition& d) override;
  Error uninstall(const ServiceDefinition& d) override;
  Error start(const ServiceDefinition& d) override;
  Error stop(const ServiceDefinition& d) override;

 private:
  Error systemctl(const std::vector<std::string>& args);
  CommandRunner& runner_;
  std::string dir_;
  std::string systemctl_;
};

}  // namespace tr::agent
