#include "agent/admin_token.h"

#include <cerrno>
#include <sys/random.h>
#include <unistd.h>

#include "common/fs.h"
#include "common/strings.h"

namespace tr::agent {
namespace {

constexpr size_t kMinTokenLength = 32;
constexpr size_t kTokenBytes = 32;

std::string tokenPath(const std::string& dir) { return joinPath(dir, "admin.token"); }

Result<std::string> newToken() {
  unsigned char buf[kTokenBytes];
  if (::getentropy(buf, sizeof buf) != 0) return sysError("reading the secure random source", errno);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

}  // namespace

Result<std::string> ensureAdminToken(const std::string& dir) {
  Result<std::string> stored = readFile(tokenPath(dir));
  if (stored.ok()) {
    std::string token = trimSpace(*stored);
    if (token.size() >= kMinTokenLength) return token;
  }
  Result<std::string> token = newToken();
  if (!token.ok()) return token.error();
  if (Error err = mkdirAll(dir, 0700)) return err;
  // A fresh 0600 file under a temporary name, renamed into place: the token
  // is never readable by others, not even for a moment, and a link planted
  // at the temporary name is not followed.
  if (Error err = writeFileAtomic(tokenPath(dir), *token, 0600)) return err;
  return token;
}

Result<std::string> readAdminToken(const std::string& dir) {
  Result<std::string> stored = readFile(tokenPath(dir));
  if (!stored.ok()) {
    if (stored.error().is(kPermission)) return Error("administrator permission is needed", kPermission);
    return stored.error();
  }
  return trimSpace(*stored);
}

}  // namespace tr::agent
