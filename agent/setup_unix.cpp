#include "agent/setup_unix.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/fs.h"

namespace tr::agent {
namespace {

constexpr char32_t kInvalid = 0xFFFD;

// Next code point of s at i (advancing i); a byte that does not start valid
// UTF-8 counts as one code point and reads as U+FFFD.
char32_t nextRune(const std::string& s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kInvalid;
  }
  char32_t r = b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    r = (r << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += len;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string safeName(const std::string& name) {
  std::string out;
  bool pendingSpace = false;
  for (size_t i = 0; i < name.size();) {
    char32_t r = nextRune(name, i);
    if (r == '/' || r == ':' || r < 32 || isUnicodeSpace(r)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !out.empty()) out += ' ';
    pendingSpace = false;
    appendRune(out, r);
  }
  return out.empty() ? "Tessaroute" : out;
}

Result<std::string> branchShortcutPath(Platform& platform, const Membership& m) {
  auto user = platform.consoleUser();
  if (!user.ok()) return user.error();
  // A relative home would put the shortcut under the agent's own working folder.
  if (user->home.empty() || user->home[0] != '/') return errorf("user %s has no home folder", user->name.c_str());
  const std::string& server = m.config.ServerName.empty() ? std::string("Main server") : m.config.ServerName;
  std::string file = safeName(server) + " - " + safeName(m.BusinessName) + ".rdp";
  return joinPath(joinPath(user->home, "Desktop"), file);
}

void removeBranchShortcuts(Platform& platform, const Membership& m) {
  auto path = branchShortcutPath(platform, m);
  if (!path.ok()) return;
  // The agent runs as administrator in a folder that the user owns: open the
  // Desktop without following a link there, so a planted link cannot steer
  // the removal into another folder.
  int dir = ::open(dirName(*path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  ::unlinkat(dir, baseName(*path).c_str(), 0);
  ::close(dir);
}

}  // namespace tr::agent
