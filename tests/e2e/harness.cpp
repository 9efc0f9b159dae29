/*
 * Starts and stops background programs for whole-system tests, and supplies the small helpers
 * those tests share. A Child spawns its program with the current environment, overridden by the
 * given pairs. Its stdout and stderr are appended to a log file, and its stdin comes from
 * /dev/null. running() reaps the process without blocking and records its exit code, which stop()
 * and the destructor then return. stop() uses waitFor to poll running() through the grace period
 * before escalating to SIGKILL.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "common/fs.h"

extern char** environ;

namespace tr::e2e {

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string logPath)
    : logPath_(std::move(logPath)) {
  std::vector<std::string> envs;
  // Variables named in env are skipped here, so each override appears once in the child's
  // environment.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Order matters: fd 1 is opened on the log before dup2 copies it onto fd 2, so both streams
  // append to the same file.
  posix_spawn_file_actions_addopen(&fa, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // After a failed spawn pid_ is -1, so running() reports false and stop() returns exit_ as
  // initialised.
  if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() { stop(std::chrono::seconds(2)); }

bool Child::running() {
  if (pid_ < 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // Signal deaths are stored negated: death by SIGTERM (15) gives -15, which keeps them apart from
  // normal exit codes 0 to 255.
  exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  pid_ = -1;
  return false;
}

int Child::stop(std::chrono::milliseconds grace) {
  if (!running()) return exit_;
  ::kill(pid_, SIGTERM);
  if (!waitFor([&] { return !running(); }, grace)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exit_ = -SIGKILL;
    pid_ = -1;
  }
  return exit_;
}

std::string Child::log() const {
  auto r = readFile(logPath_);
  return r.ok() ? *r : "";
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return cond();
}

std::string diffLines(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int n = 1;; ++n) {
    bool ha = static_cast<bool>(std::getline(a, la));
    bool hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) return "";
    if (!ha || !hb || la != lb)
      return "line " + std::to_string(n) + ": want \"" + (ha ? la : "<end>") + "\", got \"" + (hb ? lb : "<end>") + "\"";
  }
}

}  // namespace tr::e2e
