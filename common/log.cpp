/*
 * Writes timestamped lines to standard error and to a directory's agent.log under one mutex. The
 * directory constructor creates the directory, rotates an oversized file and opens it. logf() and
 * func() both end in log().
 */
#include "common/log.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"
#include "common/strings.h"
#include "common/time.h"

namespace tr {

Logger::Logger() = default;

Logger::Logger(const std::string& dir) {
  (void)mkdirAll(dir, 0700);
  std::string path = joinPath(dir, "agent.log");
  struct stat st {};
  // The size is checked only at construction, and rename replaces any existing agent.log.old.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kRotateAbove) {
    (void)::rename(path.c_str(), (path + ".old").c_str());
  }
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::log(const std::string& message) {
  std::string line = localStamp(std::chrono::system_clock::now()) + " " + message;
  // A message that already ends in a newline gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> g(mu_);
  if (err_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
  }
  if (fd_ >= 0) {
    // One write per line so that lines never mix, even with other writers.
    size_t off = 0;
    // write() may take fewer bytes than asked, so the loop resumes at off. EINTR retries, and a
    // zero or failed write drops the rest of the line.
    while (off < line.size()) {
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
}

void Logger::logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vstrprintf(fmt, ap);
  va_end(ap);
  log(msg);
}

LogFunc Logger::func() {
  return [this](const std::string& m) { log(m); };
}

}  // namespace tr
