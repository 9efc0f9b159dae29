/*
 * Turns a ServiceDefinition into systemd unit text and drives systemctl to install, remove, start
 * and stop that unit. systemdUnit escapes each free-text value with unitText. install writes the
 * unit atomically into the unit folder, then runs daemon-reload and, when runAtLoad is set,
 * enable. uninstall works in reverse: stop, disable, delete the file, daemon-reload. Only the
 * existence check and the delete can fail it.
 */
#include "agent/service_systemd.h"

#include <cerrno>
#include <unistd.h>

#include "common/fs.h"
#include "common/strings.h"

namespace tr::agent {
namespace {

// A value where systemd expands specifiers (%) and variables ($).
std::string unitText(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Doubling % and $ makes systemd read them literally, and line breaks become spaces so a value
    // cannot start a new line of the unit.
    if (c == '%') out += "%%";
    else if (c == '$') out += "$$";
    else if (c == '\n' || c == '\r') out += ' ';
    else out += c;
  }
  return out;
}

// One word of ExecStart, quoted so that spaces stay inside it.
std::string execWord(const std::string& s) {
  std::string out = "\"";
  for (char c : unitText(s)) {
    // The backslash goes in after unitText has run, so the argument C:\a "b" is written as "C:\\a
    // \"b\"".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string unitName(const ServiceDefinition& d) { return d.name + ".service"; }

}  // namespace

std::string systemdUnit(const ServiceDefinition& d) {
  std::string exec = execWord(d.executable);
  for (const std::string& a : d.arguments) exec += " " + execWord(a);
  // keepAlive takes precedence: with the defaults the unit gets Restart=always, and only without
  // keepAlive does onFailure "restart" give on-failure, anything else no.
  std::string restart = d.keepAlive ? "always" : (d.onFailure == "restart" ? "on-failure" : "no");
  std::string unit =
      "[Unit]\n"
      "Description=" + unitText(d.description) + "\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "ExecStart=" + exec + "\n"
      "Restart=" + restart + "\n"
      "RestartSec=" + unitText(d.onFailureDelayDuration) + "\n";
  // Without runAtLoad there is no [Install] section, which matches install skipping enable.
  if (d.runAtLoad) unit += "\n[Install]\nWantedBy=multi-user.target\n";
  return unit;
}

systemdManager::systemdManager(CommandRunner& runner, std::string unitDir, std::string systemctl)
    : runner_(runner), dir_(std::move(unitDir)), systemctl_(std::move(systemctl)) {}

std::string systemdManager::definitionPath(const ServiceDefinition& d) const {
  return joinPath(dir_, unitName(d));
}

Error systemdManager::systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {systemctl_};
  argv.insert(argv.end(), args.begin(), args.end());
  // systemctl writes notes ("Created symlink …") to its error output: only
  // the exit status tells a failure.
  return runManagerCommand(runner_, "systemctl", argv, false);
}

Error systemdManager::install(const ServiceDefinition& d) {
  std::string path = definitionPath(d);
  if (pathExists(path)) return errorf("Init already exists: %s", path.c_str());
  if (Error err = writeFileAtomic(path, systemdUnit(d), 0644)) return err;
  // daemon-reload comes before enable so that systemd sees the newly written file.
  if (Error err = systemctl({"daemon-reload"})) return err;
  if (d.runAtLoad) return systemctl({"enable", unitName(d)});
  return Error();
}

Error systemdManager::uninstall(const ServiceDefinition& d) {
  (void)stop(d);
  std::string path = definitionPath(d);
  // stop has already run, so the service is asked to stop even when the file turns out to be
  // missing.
  if (!pathExists(path)) return sysError("remove " + path, ENOENT);
  (void)systemctl({"disable", unitName(d)});
  if (::unlink(path.c_str()) != 0) return sysError("remove " + path, errno);
  (void)systemctl({"daemon-reload"});
  return Error();
}

Error systemdManager::start(const ServiceDefinition& d) { return systemctl({"start", unitName(d)}); }

Error systemdManager::stop(const ServiceDefinition& d) { return systemctl({"stop", unitName(d)}); }

}  // namespace tr::agent
