/*
 * Builds, writes and removes a per-user launch agent definition. launchAgentPlist produces the
 * property list text. LaunchAgentAutostart treats the file's existence as its enabled state, turns
 * it on by writing that text atomically and turns it off by deleting the file.
 */
#include "desktop/shell_launch_agent.h"

#include <cerrno>
#include <unistd.h>

#include "common/fs.h"

namespace tr::desktop {

namespace {

// Replaces the four characters that can break element text or attribute values; apostrophes and
// all other bytes pass through unchanged, so "a&b" becomes "a&amp;b".
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string launchAgentPlist(const std::string& label, const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>" + xmlEscape(label) + "</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n"
         "\t\t<string>" + xmlEscape(executable) + "</string>\n"
         "\t\t<string>--background</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>KeepAlive</key>\n"
         "\t<false/>\n"
         "</dict>\n"
         "</plist>\n";
}

Result<bool> LaunchAgentAutostart::enabled() {
  if (dir_.empty()) return Error("no home directory");
  return pathExists(plistPath());
}

Error LaunchAgentAutostart::setEnabled(bool on) {
  if (dir_.empty()) return Error("no home directory");
  std::string path = plistPath();
  if (!on) {
    // A file that is already gone counts as success, so turning off twice returns no error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove " + path, errno);
    return Error();
  }
  if (executable_.empty()) return Error("the app's own path is unknown");
  // The agents folder is created first, since the atomic write needs its parent folder in place.
  if (Error err = mkdirAll(dir_, 0755)) return err;
  return writeFileAtomic(path, launchAgentPlist(label_, executable_), 0644);
}

}  // namespace tr::desktop
