// Launch at sign-in: the app registers itself to start with "--background"
// when the user signs in. The Linux form writes an XDG autostart entry; the
// macOS form (login item or LaunchAgents definition) belongs to the shell.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace tr::desktop {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> enabled() = 0;
  virtual Error setEnabled(bool on) = 0;
};

// The XDG form: <configDir>/autostart/tessaroute.desktop running `executable`
// with "--background". Enabled exactly when that entry exists.
class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::string configDir, std::string executable)
      : configDir_(std::move(configDir)), executable_(std::move(executable)) {}
  Result<bool> enabled() override;
  Error setEnabled(bool on) override;
  std::string entryPath() const;

 private:
  std::string configDir_;
  std::string executable_;
};

// The desktop-entry line that runs `executable` with "--background", quoted
// so that any path survives (spaces, quotes, dollars, backslashes, percent).
Result<std::string> autostartExecLine(const std::string& executable);

}  // namespace tr::desktop
