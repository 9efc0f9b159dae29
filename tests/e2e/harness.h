// Helpers for whole-system tests: background programs with their output in
// files, free loopback ports, waiting on conditions, and a line-by-line
// comparison of what a person would read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace tr::e2e {

// A program running in the background until stop() (SIGTERM, then SIGKILL).
class Child {
 public:
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string logPath);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool running();
  // The process id while it runs (for signals and /proc); -1 once reaped.
  pid_t pid() const { return pid_; }
  // Exit code after a stop: 0.. for a normal end, -signal when killed.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
  int exit_ = 0;
};

// A loopback port that nothing listens on right now.
int freePort();
// Polls cond every 50 ms until it holds or the limit passes.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);
// Empty when equal, else the first differing line of each, for the failure message.
std::string diffLines(const std::string& want, const std::string& got);

}  // namespace tr::e2e
