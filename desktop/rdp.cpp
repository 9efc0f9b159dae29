#include "desktop/rdp.h"

#include <cerrno>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"

namespace tr::desktop {

RdpFile rdpFile(const Membership& m) {
  RdpFile f;
  f.title = m.config.ServerName.empty() ? "Main server" : m.config.ServerName;
  const char* lines[] = {
      "prompt for credentials:i:1",     // the client asks for the Windows account; the file holds none
      "authentication level:i:0",       // the server's certificate is self-signed
      "enablecredsspsupport:i:1",       "redirectprinters:i:1",
      "redirectclipboard:i:1",          "audiomode:i:2",
      "screen mode id:i:2",             "autoreconnection enabled:i:1",
      "networkautodetect:i:1",          "bandwidthautodetect:i:1",
  };
  // The address comes from whatever answers on the agent's port; a line
  // break in it must not add settings of its own to the file.
  std::string address;
  for (char c : m.RDPAddress)
    if (static_cast<unsigned char>(c) >= 32 && c != 127) address += c;
  f.text = "full address:s:" + address + "\n";
  for (const char* l : lines) f.text += std::string(l) + "\n";
  return f;
}

namespace {

// Length of the Unicode white-space character encoded at s[i] in UTF-8
// (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), or 0.
size_t unicodeSpaceAt(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

}  // namespace

std::string safeName(const std::string& name) {
  std::string out;
  bool pendingSpace = false;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    size_t space = unicodeSpaceAt(name, i);
    if (space == 0 && (c <= ' ' || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos))
      space = 1;
    if (space > 0) {
      pendingSpace = !out.empty();
      i += space;
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += static_cast<char>(c);
    ++i;
  }
  return out.empty() ? "Tessaroute" : out;
}

std::string rdpFileName(const Membership& m, const RdpFile& file) {
  return safeName(m.BusinessName) + " - " + safeName(file.title) + ".rdp";
}

Result<std::string> writeRdpFile(const std::string& appDir, const std::string& name, const std::string& text) {
  std::string dir = joinPath(appDir, "Connections");
  if (Error err = mkdirAll(dir, 0700)) return err;
  std::string path = joinPath(dir, name);
  // O_NOFOLLOW: a link planted under our name must not redirect the write.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open " + path, errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return sysError("write " + path, e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return sysError("close " + path, errno);
  return path;
}

Error openRDP(CommandRunner& runner, const std::vector<RemoteClientApp>& clients, const std::string& path) {
  return runOpener(runner, openFileCommand(installedClient(clients), path));
}

}  // namespace tr::desktop
