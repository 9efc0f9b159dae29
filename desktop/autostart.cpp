/*
 * Writes or removes an XDG desktop entry that starts the app with --background at sign-in, and
 * enabled() only checks whether that file exists. The Exec value is built in two quoting passes,
 * then the entry is written atomically after its directory is created.
 */
#include "desktop/autostart.h"

#include <cerrno>
#include <unistd.h>

#include "common/fs.h"

namespace tr::desktop {

Result<std::string> autostartExecLine(const std::string& executable) {
  // Desktop-entry quoting: inside double quotes ", `, $ and \ take a
  // backslash; then the value's own escaping doubles every backslash, and a
  // literal % is written %%.
  std::string quoted = "\"";
  for (char c : executable) {
    // A newline, carriage return or NUL cannot be carried in a desktop entry line, so such a path
    // is refused.
    if (c == '\n' || c == '\r' || c == '\0') return Error("the app's path can't be started at sign-in");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string line;
  for (char c : quoted) {
    // Second pass over the already-quoted text: a$b becomes "a\$b" after the first pass and
    // "a\\$b" after this one.
    if (c == '\\') line += "\\\\";
    else if (c == '%') line += "%%";
    else line += c;
  }
  return line + " --background";
}

std::string XdgAutostart::entryPath() const { return joinPath(joinPath(configDir_, "autostart"), "tessaroute.desktop"); }

Result<bool> XdgAutostart::enabled() {
  if (configDir_.empty()) return Error("no configuration directory");
  return pathExists(entryPath());
}

Error XdgAutostart::setEnabled(bool on) {
  if (configDir_.empty()) return Error("no configuration directory");
  std::string path = entryPath();
  if (!on) {
    // A missing entry already means disabled, so ENOENT is not an error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove " + path, errno);
    return Error();
  }
  auto exec = autostartExecLine(executable_);
  if (!exec.ok()) return exec.error();
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tessaroute\n"
      "Comment=Connects this device to its business's main server.\n"
      "Exec=" + *exec + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  if (Error err = mkdirAll(dirName(path), 0700)) return err;
  return writeFileAtomic(path, entry, 0644);
}

}  // namespace tr::desktop
