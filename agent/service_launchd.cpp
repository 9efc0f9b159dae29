/*
 * Renders a service definition as a launchd property list and manages it through launchctl.
 * install writes the plist file once and refuses one that already exists. start and stop load and
 * unload that file with launchctl, where any output on stderr also counts as failure. uninstall
 * stops first, ignoring the result, then deletes the file.
 */
#include "agent/service_launchd.h"

#include <cerrno>
#include <unistd.h>

#include "common/fs.h"
#include "common/strings.h"

namespace tr::agent {
namespace {

// Escapes the five XML special characters, so names and arguments containing & or quotes stay
// valid plist strings.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string boolTag(bool v) { return v ? "<true/>" : "<false/>"; }

// A service named "svc" logs to "/var/log/svc.err.log" and "/var/log/svc.out.log".
std::string logPath(const std::string& name, const char* kind) {
  return strprintf("%s/%s.%s.log", "/var/log", name.c_str(), kind);
}

}  // namespace

std::string launchdPlist(const ServiceDefinition& d) {
  std::string args;
  // The executable is the first ProgramArguments entry, followed by each argument in order.
  args += "      <string>" + xmlEscape(d.executable) + "</string>\n";
  for (const std::string& a : d.arguments) args += "      <string>" + xmlEscape(a) + "</string>\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "  <dict>\n"
         "    <key>Disabled</key>\n    <false/>\n"
         "    <key>KeepAlive</key>\n    " + boolTag(d.keepAlive) + "\n"
         "    <key>Label</key>\n    <string>" + xmlEscape(d.name) + "</string>\n"
         "    <key>ProgramArguments</key>\n    <array>\n" + args + "    </array>\n"
         "    <key>RunAtLoad</key>\n    " + boolTag(d.runAtLoad) + "\n"
         "    <key>SessionCreate</key>\n    <false/>\n"
         "    <key>StandardErrorPath</key>\n    <string>" + xmlEscape(logPath(d.name, "err")) + "</string>\n"
         "    <key>StandardOutPath</key>\n    <string>" + xmlEscape(logPath(d.name, "out")) + "</string>\n"
         "  </dict>\n"
         "</plist>\n";
}

launchdManager::launchdManager(CommandRunner& runner, std::string daemonsDir, std::string launchctl)
    : runner_(runner), dir_(std::move(daemonsDir)), launchctl_(std::move(launchctl)) {}

std::string launchdManager::definitionPath(const ServiceDefinition& d) const {
  return joinPath(dir_, d.name + ".plist");
}

Error launchdManager::install(const ServiceDefinition& d) {
  std::string path = definitionPath(d);
  // An existing plist is never overwritten; uninstall must run first.
  if (pathExists(path)) return errorf("Init already exists: %s", path.c_str());
  // launchd refuses a definition that others may write: 0644, owned by root.
  return writeFileAtomic(path, launchdPlist(d), 0644);
}

Error launchdManager::uninstall(const ServiceDefinition& d) {
  (void)stop(d);
  std::string path = definitionPath(d);
  if (::unlink(path.c_str()) != 0) return sysError("remove " + path, errno);
  return Error();
}

Error launchdManager::start(const ServiceDefinition& d) {
  return runManagerCommand(runner_, "launchctl", {launchctl_, "load", definitionPath(d)}, true);
}

Error launchdManager::stop(const ServiceDefinition& d) {
  return runManagerCommand(runner_, "launchctl", {launchctl_, "unload", definitionPath(d)}, true);
}

}  // namespace tr::agent
