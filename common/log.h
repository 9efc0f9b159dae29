// The agent's log: one line per message, prefixed with the local date and
// time ("2025/03/07 09:05:02 "), written whole to standard error and to
// agent.log. The file is rotated (above 5 MiB) only when the log is opened.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace tr {

// What a component that logs is given: takes one message, no newline needed.
using LogFunc = std::function<void(const std::string& message)>;

class Logger {
 public:
  static constexpr long long kRotateAbove = 5LL * 1024 * 1024;

  // Opens <dir>/agent.log for appending (mode 0600), rotating it to
  // agent.log.old first when it is larger than 5 MiB. Without a usable file
  // the log writes to standard error alone.
  explicit Logger(const std::string& dir);
  // A log on standard error only (command-line use and tests).
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void log(const std::string& message);
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  LogFunc func();

  // Where lines go besides the file; tests point it elsewhere.
  void setStderr(FILE* f) { err_ = f; }

 private:
  std::mutex mu_;
  int fd_ = -1;
  FILE* err_ = stderr;
};

}  // namespace tr
