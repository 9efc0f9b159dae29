// Launch at sign-in on macOS: from macOS 13 on, an app running from its
// bundle registers itself as a login item with the system's service
// management (a registration still waiting for the user's approval in System
// Settings counts as off); otherwise a per-user launch agent.
#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

#include "common/process.h"
#include "desktop/shell.h"
#include "desktop/shell_instance.h"
#include "desktop/shell_launch_agent.h"

namespace tr::desktop {

namespace {

std::string bundleIdentifier() {
  NSString* ident = [[NSBundle mainBundle] bundleIdentifier];
  return ident != nil ? std::string(ident.UTF8String) : std::string();
}

std::string launchAgentsDir() {
  NSString* home = NSHomeDirectory();
  return home != nil ? std::string(home.UTF8String) + "/Library/LaunchAgents" : std::string();
}

class LoginItemAutostart : public Autostart {
 public:
  LoginItemAutostart() {
    auto exe = executablePath();
    std::string label = bundleIdentifier();
    fallback_ = std::make_unique<LaunchAgentAutostart>(launchAgentsDir(), label.empty() ? kAppIdentifier : label,
                                                        exe.ok() ? *exe : std::string());
  }

  Result<bool> enabled() override {
    if (useService()) {
      if (@available(macOS 13.0, *)) return SMAppService.mainAppService.status == SMAppServiceStatusEnabled;
    }
    return fallback_->enabled();
  }

  Error setEnabled(bool on) override {
    if (useService()) {
      if (@available(macOS 13.0, *)) {
        NSError* err = nil;
        BOOL ok = on ? [SMAppService.mainAppService registerAndReturnError:&err]
                     : [SMAppService.mainAppService unregisterAndReturnError:&err];
        if (!on) (void)fallback_->setEnabled(false);  // a definition from an older install goes too
        if (!ok && !(on == NO && SMAppService.mainAppService.status == SMAppServiceStatusNotRegistered)) {
          return Error(err != nil ? std::string(err.localizedDescription.UTF8String) : "login item not changed");
        }
        return Error();
      }
    }
    return fallback_->setEnabled(on);
  }

 private:
  static bool useService() {
    if (@available(macOS 13.0, *)) {
      return !bundleIdentifier().empty() && [[[NSBundle mainBundle] bundlePath] hasSuffix:@".app"];
    }
    return false;
  }

  std::unique_ptr<LaunchAgentAutostart> fallback_;
};

}  // namespace

std::shared_ptr<Autostart> createAutostart() { return std::make_shared<LoginItemAutostart>(); }

}  // namespace tr::desktop
