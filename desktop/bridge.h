// The Bridge: the app's one state object. It assembles the Snapshot from the
// agent's status and its own busy marker and held update, pushes it to the
// listener (window and menu-bar icon) only when its JSON text changed, and
// carries every operation that the window calls by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/process.h"
#include "desktop/app_paths.h"
#include "desktop/autostart.h"
#include "desktop/remote_client.h"
#include "desktop/service.h"

namespace tr::desktop {

// Everything the Bridge reaches outside itself; the defaults are the
// product's, tests replace them.
struct BridgeOptions {
  std::string appVersion;  // empty: this build's version ("dev" in development builds)
  std::string serviceAddress = kServiceAddress;
  std::chrono::milliseconds serviceTimeout{4000};
  std::chrono::milliseconds updateTimeout{15000};
  std::string updateCAFile;  // extra trust for the portal's certificate (tests only)
  CommandRunner* runner = nullptr;  // null: the system's runner
  AppPaths paths;
  std::vector<RemoteClientApp> remoteClients = platformRemoteClients();
  std::string storePage = remoteClientStorePage();
  // The agent program shipped beside the app's executable.
  std::function<Result<std::string>()> agentPath;
  // TESSAROUTE_PORTAL, trimmed; read at each join.
  std::function<std::string()> portalOverride;
  // The system's host name, empty when it cannot be read.
  std::function<std::string()> hostName;
};

class Bridge {
 public:
  using Listener = std::function<void(const Snapshot&)>;

  explicit Bridge(BridgeOptions opts = {});
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Installed once at start, before any background task runs. Calls never
  // overlap, and a snapshot older than one already pushed is not pushed.
  // The listener must not refresh from inside its call.
  void setListener(Listener listener);
  // The shell's launch-at-sign-in facility; without one the app reads as not
  // registered and turning it on fails.
  void setAutostart(std::shared_ptr<Autostart> autostart);

  // A fresh snapshot (one status request); not pushed.
  Snapshot snapshot();
  // Takes a snapshot and pushes it when its JSON text changed.
  Snapshot refresh();
  void setBusy(const std::string& marker);
  // Refreshes, then finds the membership with exactly that id.
  Result<Membership> membership(const std::string& id);
  // Asks the portal for a newer app version; run by the update task.
  void checkForUpdate();

  // Operations the window calls.
  Snapshot State();
  Result<Membership> Join(const std::string& businessID, const std::string& code, const std::string& deviceName);
  Error Leave(const std::string& id);
  Error RepairService();
  Error SetOn(const std::string& id, bool on);
  Error RunSetup(const std::string& id);
  Error OpenServer(const std::string& id);
  Error OpenPortal(const std::string& id);
  Error GetRemoteClient();
  Error DownloadUpdate();
  bool LaunchAtLogin();
  Error SetLaunchAtLogin(bool on);
  std::string DeviceName();

  // The window's calls by name: args is the JSON array of the call's
  // arguments in order. Operations without a result give null; an
  // operation's error comes back as the error, its message for the window.
  Result<json::Writer> call(std::string_view name, const json::Value& args);
  // The same with JSON text in and out, as the web view passes it.
  Result<std::string> callJSON(std::string_view name, std::string_view argsJSON);

  const std::string& appVersion() const { return version_; }

 private:
  struct BusyGuard;
  CommandRunner& runner() const;
  Result<std::string> runAdminStep(const std::string& prompt, const std::vector<std::string>& args);
  void push(const Snapshot& snap, uint64_t seq);

  BridgeOptions opts_;
  std::string version_;
  ServiceClient service_;

  std::mutex mu_;  // guards the fields below
  std::string lastJSON_;
  std::string busy_;
  std::optional<Update> update_;
  Listener listener_;
  std::shared_ptr<Autostart> autostart_;
  uint64_t seq_ = 0;  // numbers refreshes in the order they compared their text

  std::mutex pushMu_;  // serialises listener calls
  uint64_t pushed_ = 0;
};

}  // namespace tr::desktop
