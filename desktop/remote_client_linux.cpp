#include "desktop/remote_client.h"

namespace tr::desktop {

std::vector<RemoteClientApp> platformRemoteClients() {
  return {{"Remmina", "/usr/bin/remmina"}, {"FreeRDP", "/usr/bin/xfreerdp"}};
}

std::string remoteClientStorePage() { return "https://remmina.org/how-to-install-remmina/"; }

std::vector<std::string> openFileCommand(const RemoteClientApp*, const std::string& path) {
  // The clients here run in the foreground for the whole session; the desktop's
  // opener starts whichever one handles .rdp files and returns.
  return {"xdg-open", path};
}

std::vector<std::string> openAddressCommand(const std::string& url) { return {"xdg-open", url}; }

}  // namespace tr::desktop
