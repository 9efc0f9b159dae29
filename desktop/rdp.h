// The Remote Desktop connection file that opens a branch's main server
// through the agent's local forward, its file name, and opening it.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/process.h"
#include "desktop/remote_client.h"
#include "desktop/service.h"

namespace tr::desktop {

struct RdpFile {
  std::string title;  // the server's name, or "Main server"
  std::string text;   // 11 settings, each line ended by a line feed
};

RdpFile rdpFile(const Membership& m);

// A display name made fit for a file name: the characters that file systems
// or the Finder refuse become spaces, runs of white space one space;
// "Tessaroute" when nothing is left.
std::string safeName(const std::string& name);

// "<business> - <server>.rdp"
std::string rdpFileName(const Membership& m, const RdpFile& file);

// Writes the file into <appDir>/Connections (created 0700, file 0600 when
// new, an existing one overwritten) and gives its path.
Result<std::string> writeRdpFile(const std::string& appDir, const std::string& name, const std::string& text);

// Opens the file with the first installed client, or with whatever the system
// picks for it, and waits for the opener to finish.
Error openRDP(CommandRunner& runner, const std::vector<RemoteClientApp>& clients, const std::string& path);

}  // namespace tr::desktop
