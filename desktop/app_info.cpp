/*
 * Locates the agent beside this process's executable, resolving a relative path against the
 * working directory captured at start-up, and reads the host name that the device name comes from.
 */
#include "desktop/app_info.h"

#include <climits>
#include <unistd.h>

#include "common/fs.h"
#include "common/process.h"
#include "common/strings.h"

namespace tr::desktop {

std::string agentPathFor(const std::string& executable, const std::string& startDir) {
  std::string exe = executable;
  if (!exe.empty() && exe[0] != '/') exe = joinPath(startDir, exe);
  return joinPath(dirName(exe), "tessaroute-agent");
}

namespace {

// The working directory at start-up, read before anything could change it.
const std::string& startDir() {
  static const std::string dir = [] {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
  }();
  return dir;
}
// Binding this reference at namespace scope makes startDir() run during static initialisation,
// before main can change directory.
[[maybe_unused]] const std::string& kStartDir = startDir();

}  // namespace

Result<std::string> agentPath() {
  auto exe = executablePath();
  if (!exe.ok()) return exe.error();
  return agentPathFor(*exe, startDir());
}

std::string hostName() {
  char buf[256] = {};  // above the host-name limit of both systems
  // Reading at most 255 bytes into a zeroed 256-byte buffer keeps the result terminated even when
  // the name is cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

std::string deviceNameFrom(const std::string& host) {
  if (endsWith(host, ".local")) return host.substr(0, host.size() - 6);
  return host;
}

}  // namespace tr::desktop
