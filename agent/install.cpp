/*
 * Installs and removes the agent as a system service. install checks the administrator right,
 * takes a file lock, stops the old service, replaces the installed program through a temporary
 * file and a rename, redefines and starts the service, deletes legacy files and then polls the
 * local status API until the service answers. uninstall first asks the running service to leave
 * each business, then stops and removes the service, the legacy files and the agent directory.
 * Both work through the injected ServiceManager and the options that the constructor fills in.
 */
#include "agent/install.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/admin_token.h"
#include "agent/api_client.h"
#include "agent/engine/status.h"
#include "agent/paths.h"
#include "common/context.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/version.h"

namespace tr::agent {
namespace {

// Copies until read returns 0 and retries calls cut short by a signal; write may accept fewer
// bytes than asked, so the inner loop advances off until the whole chunk is out. Neither
// descriptor is closed here.
Error copyBytes(int from, int to, const std::string& src, const std::string& dst) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read " + src, errno);
    if (n == 0) return Error();
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return sysError("write " + dst, errno);
      off += w;
    }
  }
}

// Holds an exclusive lock on a file for its lifetime; two installations at
// the same time would otherwise exchange the program file under each other.
class installLock {
 public:
  explicit installLock(const std::string& path) {
    // O_NOFOLLOW refuses a link at the lock name; when open fails, the object holds no lock and
    // the installation goes on without it.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // Blocks until another holder lets go; only an interrupted wait is retried, and any other
    // failure leaves the file open but unlocked.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~installLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  installLock(const installLock&) = delete;
  installLock& operator=(const installLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // A path that cannot be examined counts as a different file, so copySelf then copies.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Error copySelf(const std::string& src, const std::string& dst) {
  if (sameFile(src, dst)) return Error();
  if (Error err = mkdirAll(dirName(dst), 0755)) return err;
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysError("open " + src, errno);
  const std::string next = dst + ".new";
  // A fresh file, never one reached through a link left at the name.
  if (::unlink(next.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    ::close(in);
    return sysError("remove " + next, e);
  }
  // O_EXCL with O_NOFOLLOW fails if anything appeared at the name between the unlink and this
  // open.
  int out = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return sysError("open " + next, e);
  }
  Error err = copyBytes(in, out, src, next);
  // The program must be runnable whatever the umask, and whole on disk
  // before it takes the installed name.
  if (!err && ::fchmod(out, 0755) != 0) err = sysError("chmod " + next, errno);
  if (!err && ::fsync(out) != 0) err = sysError("sync " + next, errno);
  // close is checked even after an earlier failure, but only the first error is kept.
  if (::close(out) != 0 && !err) err = sysError("close " + next, errno);
  ::close(in);
  if (err) return err;
  const std::string old = dst + ".old";
  (void)::unlink(old.c_str());
  (void)::rename(dst.c_str(), old.c_str());
  return renamePath(next, dst);
}

Installer::Installer(ServiceManager& services, InstallOptions opts) : services_(services), opts_(std::move(opts)) {
  if (opts_.installedPath.empty()) opts_.installedPath = kInstalledPath;
  if (opts_.legacyPaths.empty()) opts_.legacyPaths = legacyPaths();
  // Each empty or null option is filled in here, so the rest of the class calls isAdmin and
  // executable without checking them.
  if (!opts_.isAdmin) opts_.isAdmin = [] { return ::geteuid() == 0; };
  if (!opts_.executable) opts_.executable = [] { return executablePath(); };
  if (opts_.version.empty()) opts_.version = kVersion;
}

bool Installer::isAdmin() const { return opts_.isAdmin(); }

Error Installer::relaunchAsAdmin(const std::string& command) {
  Result<std::string> exe = opts_.executable();
  std::string path = exe.ok() ? *exe : "tessaroute-agent";
  return errorf("run it with sudo: sudo %s %s", path.c_str(), command.c_str());
}

void Installer::cleanupLegacy() {
  for (const std::string& p : opts_.legacyPaths) (void)::unlink(p.c_str());
}

std::string Installer::installedVersion() {
  statusResponse st;
  // Any failure of the call, such as no service listening, gives an empty version.
  if (apiCallInto("GET", "/api/status", "", nullptr, st)) return "";
  return st.Version;
}

bool Installer::waitForService(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Polls at least once, even with a zero limit, so a service that already answers counts;
    // between polls it sleeps waitPoll.
    if (!installedVersion().empty()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    Context::background().sleep(opts_.waitPoll);
  }
}

Error Installer::install(bool hint) {
  if (!isAdmin()) {
    if (hint) return relaunchAsAdmin("install");
    return Error("administrator permission is needed to install Tessaroute", kPermission);
  }
  Result<std::string> exe = opts_.executable();
  if (!exe.ok() || exe->empty()) return Error("cannot find executable path");
  ServiceDefinition def = serviceDefinition(opts_.installedPath);
  // One installation at a time. Without the lock (no directory yet, say)
  // the installation still goes ahead: the copy reports what went wrong.
  (void)mkdirAll(dirName(opts_.installedPath), 0755);
  installLock lock(opts_.installedPath + ".lock");
  // The running service ends before its file is exchanged.
  (void)services_.stop(def);
  if (Error err = copySelf(*exe, opts_.installedPath)) {
    return errorf("copying Tessaroute to %s: %s", opts_.installedPath.c_str(), err.message().c_str());
  }
  (void)services_.uninstall(def);  // a definition left from an earlier installation
  if (Error err = services_.install(def)) return wrap(err, "installing the service");
  if (Error err = services_.start(def)) return wrap(err, "starting the service");
  cleanupLegacy();
  // A started service must also answer on the local API before install reports success.
  if (!waitForService(opts_.waitLimit)) {
    return Error("the Tessaroute service was installed but didn't start; see agent.log in " + agentDir());
  }
  std::fprintf(opts_.out, "Tessaroute service %s installed and running.\n", opts_.version.c_str());
  std::fflush(opts_.out);
  return Error();
}

// Tells every portal that this device leaves, through the running service.
// Without the token or an answering service the memberships are only lost
// locally.
void Installer::leaveAll() {
  Result<std::string> token = readAdminToken(agentDir());
  if (!token.ok()) return;
  statusResponse st;
  if (apiCallInto("GET", "/api/status", "", nullptr, st)) return;
  for (const MemberView& m : st.Memberships) {
    json::Writer req = json::Writer::object();
    req["id"] = m.ID;
    // Each leave is sent on its own; a failure is printed and the next membership is still tried.
    if (Error err = apiCall("POST", "/api/leave", *token, &req, nullptr)) {
      std::fprintf(opts_.err, "leaving %s: %s\n", m.BusinessName.c_str(), err.message().c_str());
    }
  }
}

Error Installer::uninstall() {
  if (!isAdmin()) return Error("administrator permission is needed to remove Tessaroute", kPermission);
  leaveAll();
  ServiceDefinition def = serviceDefinition(opts_.installedPath);
  (void)services_.stop(def);
  // A definition that does not exist is no error; any other failure returns before any files are
  // removed.
  if (Error err = services_.uninstall(def); err && !err.is(kNotExist)) return err;
  cleanupLegacy();
  (void)removeAll(agentDir());
  std::fprintf(opts_.out, "Tessaroute removed.\n");
  std::fflush(opts_.out);
  return Error();
}

}  // namespace tr::agent
