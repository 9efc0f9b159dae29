// Microsoft's Remote Desktop client (macOS) or its Linux counterpart, and the
// system's opener for addresses and files. The platform files give the
// client table and the command lines; every command runs through a
// CommandRunner so that tests see the exact argument vectors.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/process.h"

namespace tr::desktop {

struct RemoteClientApp {
  std::string name;  // as the system's opener knows it
  std::string path;  // tested for existence
};

// The known clients in order of preference.
std::vector<RemoteClientApp> platformRemoteClients();

// Where the client can be installed from; a build setting.
std::string remoteClientStorePage();

// True when one of the clients exists, tested in order.
bool remoteClientInstalled(const std::vector<RemoteClientApp>& clients);
// The first client that exists, or null.
const RemoteClientApp* installedClient(const std::vector<RemoteClientApp>& clients);

// The command that opens a connection file with `client`, or with whatever the
// system picks for the file when client is null.
std::vector<std::string> openFileCommand(const RemoteClientApp* client, const std::string& path);

// The command that hands an address to the system's opener.
std::vector<std::string> openAddressCommand(const std::string& url);

// The macOS forms: "/usr/bin/open" [-a <client>] <path or address>.
std::vector<std::string> macOpenCommand(const RemoteClientApp* client, const std::string& target);

// Runs a command and turns a non-zero exit into an error ("exit status N").
Error runOpener(CommandRunner& runner, const std::vector<std::string>& argv);

// Opens an address with the system (browser, store).
Error openAddress(CommandRunner& runner, const std::string& url);

}  // namespace tr::desktop
