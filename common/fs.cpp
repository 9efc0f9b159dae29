/*
 * Wraps POSIX and std::filesystem calls so that every failure comes back as an Error whose text is
 * "<op> <path>: <reason>" and whose kind comes from errno. Path helpers split and join on '/'
 * only. writeFileAtomic writes a temporary file, flushes it, renames it over the target and then
 * flushes the directory through syncDir.
 */
#include "common/fs.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tr {

std::string joinPath(const std::string& a, const std::string& b) {
  // An empty first part gives b unchanged, e.g. joinPath("", "x") is "x"; a trailing slash on a is
  // not doubled.
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string dirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  // "a" gives "."; "/a" gives "/"; "a/b/" gives "a/b", because the last slash is the trailing one.
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string baseName(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read cut short by a signal is retried, not reported.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return sysError("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  // stat follows symlinks, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return sysError("mkdir " + path, ENOTDIR);
  }
  std::string parent = dirName(path);
  // The recursion stops at "." or "/", and the equality check guards against a parent that does
  // not shrink.
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = mkdirAll(parent, mode)) return err;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir " + path, errno);
  return Error();
}

Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return sysError("remove " + path, ec.value());
  return Error();
}

bool pathExists(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

Result<int64_t> fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysError("stat " + path, errno);
  return static_cast<int64_t>(st.st_size);
}

Error renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename " + from + " " + to, errno);
  return Error();
}

static Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open " + dir, errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  // EINVAL is accepted because some file systems do not support fsync on a directory.
  if (rc != 0 && e != EINVAL) return sysError("sync " + dir, e);
  return Error();
}

Error writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp";
  // A stale temporary file is removed first, since the O_EXCL open below would otherwise fail.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return sysError("remove " + tmp, errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open " + tmp, errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return sysError("write " + tmp, e);
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename makes the name point at it.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return sysError("sync " + tmp, e);
  }
  if (::close(fd) != 0) return sysError("close " + tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return sysError("rename " + tmp + " " + path, errno);
  // The rename is durable only once the directory entry is on disk.
  return syncDir(dirName(path));
}

Result<std::string> makeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkdtemp replaces the trailing XXXXXX in buf in place and creates the directory with mode 0700.
  if (::mkdtemp(buf.data()) == nullptr) return sysError("mkdtemp " + tmpl, errno);
  return std::string(buf.data());
}

}  // namespace tr
