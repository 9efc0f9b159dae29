/*
 * Gives the macOS client table in order of preference. Both file and address commands are built by
 * macOpenCommand. Addresses never name a client, so the system's default handler opens them.
 */
#include "desktop/remote_client.h"

namespace tr::desktop {

std::vector<RemoteClientApp> platformRemoteClients() {
  return {{"Windows App", "/Applications/Windows App.app"},
          {"Microsoft Remote Desktop", "/Applications/Microsoft Remote Desktop.app"}};
}

std::string remoteClientStorePage() { return "https://apps.apple.com/app/windows-app/id1295203466"; }

std::vector<std::string> openFileCommand(const RemoteClientApp* client, const std::string& path) {
  return macOpenCommand(client, path);
}

std::vector<std::string> openAddressCommand(const std::string& url) { return macOpenCommand(nullptr, url); }

}  // namespace tr::desktop
