/*
 * Runs one administrator sub-command and reports how it went. adminCommand parses the flags into
 * adminFlags and calls runAdmin. runAdmin checks administrator rights, installs the service when
 * needsInstall asks for it, reads the administrator token and passes it to callService, which
 * posts to the local API. Whatever happens, one JSON object with "ok" and either "error" or, after
 * a join, "membership" is printed as a single line and can also be written to a new result file by
 * writeResultFile.
 */
#include "agent/admin.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/admin_token.h"
#include "agent/api_client.h"
#include "agent/engine/status.h"
#include "agent/flags.h"
#include "agent/paths.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/version.h"

namespace tr::agent {
namespace {

// Each field is bound to the flag of the same name in adminCommand and stays empty when that flag
// is not given; each sub-command reads only the fields it needs.
struct adminFlags {
  std::string business, code, portal, name, id, result;
};

// Whether the service must be (re)installed before the command: always for
// "install", when nothing answers, and when another version answers, unless
// this is a development build, which works with whatever service runs.
bool needsInstall(const std::string& sub, const std::string& running, const std::string& mine) {
  if (sub == "install" || running.empty()) return true;
  // For example, running "1.2" with mine "1.3" gives true; mine "dev" gives false whatever runs.
  return running != mine && mine != "dev";
}

// The API call of the sub-command; fills membership for a join.
Error callService(const std::string& sub, const adminFlags& f, const std::string& token,
                  std::optional<MemberView>& membership) {
  if (sub == "leave") {
    json::Writer req = json::Writer::object();
    req["id"] = f.id;
    return apiCall("POST", "/api/leave", token, &req, nullptr);
  }
  if (sub == "join") {
    json::Writer req = json::Writer::object();
    req["businessId"] = f.business;
    req["code"] = f.code;
    req["deviceName"] = f.name;
    // An empty portal flag becomes kDefaultPortal, so the join request always names a portal.
    req["portal"] = f.portal.empty() ? std::string(kDefaultPortal) : f.portal;
    json::Value answer;
    if (Error err = apiCall("POST", "/api/join", token, &req, &answer)) return err;
    MemberView view;
    // membership is assigned only after the answer decodes, so a failed decode leaves it empty and
    // the outcome carries only the error.
    if (Error err = json::getRecord(answer, "membership", view,
                                    [](const json::Value& v, MemberView& out) { return fromJSON(v, out); })) {
      return err;
    }
    membership = std::move(view);
    return Error();
  }
  // An unknown sub-command gets here only after the rights check and any install runAdmin did
  // first.
  return errorf("unknown admin command %s", quote(sub).c_str());
}

Error runAdmin(const std::string& sub, const adminFlags& f, Installer& installer,
               std::optional<MemberView>& membership) {
  // The rights check comes first, so without administrator rights nothing is installed and the
  // token is never read.
  if (!installer.isAdmin()) return Error("administrator permission is needed", kPermission);
  if (needsInstall(sub, installer.installedVersion(), installer.version())) {
    if (Error err = installer.install(false)) return err;
    // "install" always installs and then stops here, without reading the token or calling the API.
    if (sub == "install") return Error();
  }
  Result<std::string> token = readAdminToken(agentDir());
  if (!token.ok()) return token.error();
  return callService(sub, f, *token, membership);
}

}  // namespace

Error writeResultFile(const std::string& path, const std::string& bytes) {
  std::string name = baseName(path);
  // Only the base name is checked, so any directory is accepted: "/tmp/tessaroute-result-7.json"
  // passes, "/tmp/result.json" does not.
  if (!startsWith(name, "tessaroute-result-") || !endsWith(name, ".json")) return Error("bad result file name");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open " + path, errno);
  // The app reads it as the user at the screen: readable whatever the umask.
  Error err;
  // A failed fchmod is recorded but the file stays; the loop below then skips writing.
  if (::fchmod(fd, 0644) != 0) err = sysError("chmod " + path, errno);
  size_t off = 0;
  // write may take fewer bytes than asked; off advances by what was written until all of bytes is
  // out, and EINTR retries.
  while (!err && off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = sysError("write " + path, errno);
    else off += static_cast<size_t>(n);
  }
  // close runs even after an earlier error, but only the first error is returned.
  if (::close(fd) != 0 && !err) err = sysError("close " + path, errno);
  return err;
}

int adminCommand(const std::vector<std::string>& args, Installer& installer) {
  FILE* out = installer.options().out;
  FILE* errOut = installer.options().err;
  if (args.empty()) {
    std::fprintf(errOut, "usage: tessaroute-agent admin join|leave|install \u2026\n");
    return 2;
  }
  const std::string& sub = args[0];
  adminFlags f;
  FlagSet flags("admin " + sub, errOut);
  flags.addString("business", "Business ID", &f.business);
  flags.addString("code", "device code", &f.code);
  flags.addString("portal", "portal address", &f.portal);
  flags.addString("name", "device name shown in the portal", &f.name);
  flags.addString("id", "membership id (leave)", &f.id);
  flags.addString("result", "also write the outcome as JSON to this file", &f.result);
  // Bad flags exit with 2 before any rights check or install.
  if (!flags.parse(std::vector<std::string>(args.begin() + 1, args.end()))) return 2;

  std::optional<MemberView> membership;
  Error failure = runAdmin(sub, f, installer, membership);

  json::Writer outcome = json::Writer::object();
  if (failure) {
    outcome["error"] = failure.message();
    outcome["ok"] = false;
  } else {
    if (membership) outcome["membership"] = toJSON(*membership);
    outcome["ok"] = true;
  }
  std::string line = json::dump(outcome);
  std::fprintf(out, "%s\n", line.c_str());
  // The line is flushed to standard output before the result file is tried; a failure writing that
  // file is ignored and does not change the exit code.
  std::fflush(out);
  if (!f.result.empty()) (void)writeResultFile(f.result, line);
  return failure ? 1 : 0;
}

}  // namespace tr::agent
