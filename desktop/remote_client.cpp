#include "desktop/remote_client.h"

#include <sys/stat.h>

namespace tr::desktop {

const RemoteClientApp* installedClient(const std::vector<RemoteClientApp>& clients) {
  for (const RemoteClientApp& c : clients) {
    struct stat st;
    if (::stat(c.path.c_str(), &st) == 0) return &c;
  }
  return nullptr;
}

bool remoteClientInstalled(const std::vector<RemoteClientApp>& clients) { return installedClient(clients) != nullptr; }

std::vector<std::string> macOpenCommand(const RemoteClientApp* client, const std::string& target) {
  if (client == nullptr) return {"/usr/bin/open", target};
  return {"/usr/bin/open", "-a", client->name, target};
}

Error runOpener(CommandRunner& runner, const std::vector<std::string>& argv) {
  // The opener's output is not ours to read: whatever it starts may keep
  // those pipes open for as long as it runs.
  CommandOptions opts;
  opts.inheritOutput = true;
  auto res = runner.run(Context::background(), argv, opts);
  if (!res.ok()) return res.error();
  if (res->exitCode != 0) return errorf("%s: exit status %d", argv[0].c_str(), res->exitCode);
  return Error();
}

Error openAddress(CommandRunner& runner, const std::string& url) {
  return runOpener(runner, openAddressCommand(url));
}

}  // namespace tr::desktop
