// Launch at sign-in through a per-user launch agent: a property list in the
// user's Library/LaunchAgents, named after the app's identifier, that runs
// the app's executable with "--background" at load and does not restart it.
// The macOS shell falls back to it where the system's login-item service is
// missing (before macOS 13, or outside an app bundle).
#pragma once

#include <string>

#include "desktop/autostart.h"

namespace tr::desktop {

// The property list's text; the label and path are XML-escaped.
std::string launchAgentPlist(const std::string& label, const std::string& executable);

class LaunchAgentAutostart : public Autostart {
 public:
  // agentsDir: the user's Library/LaunchAgents.
  LaunchAgentAutostart(std::string agentsDir, std::string label, std::string executable)
      : dir_(std::move(agentsDir)), label_(std::move(label)), executable_(std::move(executable)) {}

  // Enabled exactly when the definition exists.
  Result<bool> enabled() override;
  Error setEnabled(bool on) override;
  std::string plistPath() const { return dir_ + "/" + label_ + ".plist"; }

 private:
  std::string dir_;
  std::string label_;
  std::string executable_;
};

}  // namespace tr::desktop
