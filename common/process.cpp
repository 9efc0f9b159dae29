/*
 * Starts external programs with posix_spawnp and uses one poll loop to feed standard input and
 * capture standard output and error through pipes. It then waits for the exit status. While the
 * run lasts, a context callback sends SIGKILL to the child when the context ends. systemRunner
 * puts runCommand behind CommandRunner, and RecordingRunner records argument vectors and answers
 * from a table under one mutex.
 */
#include "common/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/strings.h"

extern char** environ;

namespace tr {
namespace {

// closeEnd sets an end to -1, so the destructor and the poll loop skip it.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Close-on-exec keeps the parent's ends out of the child; the dup2 file actions give it its own
// copies on 0, 1 and 2.
bool makePipe(Pipe& p) {
  if (::pipe(p.fd) != 0) return false;
  ::fcntl(p.fd[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p.fd[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// Inherited entries whose name is in extra are dropped before the extra values are added. So PATH
// in extra replaces the inherited PATH instead of adding a second one.
std::vector<std::string> buildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && extra.count(kv.substr(0, eq))) continue;
    env.push_back(kv);
  }
  for (auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

class SystemRunner : public CommandRunner {
 public:
  Result<CommandResult> run(const Context& ctx, const std::vector<std::string>& argv,
                            const CommandOptions& opts) override {
    return runCommand(ctx, argv, opts);
  }
};

}  // namespace

Result<CommandResult> runCommand(const Context& ctx, const std::vector<std::string>& argv,
                                 const CommandOptions& opts) {
  if (argv.empty()) return Error("run: no command");
  Pipe in, out, err;
  if (!makePipe(in) || !makePipe(out) || !makePipe(err)) return sysError("pipe", errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  if (!opts.inheritOutput) {
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings = buildEnv(opts.env);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return sysError("exec " + argv[0], rc);
  // The parent closes the child's ends so a read sees end of file once the child, the last writer,
  // exits.
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);

  // Kill the program when the context ends; the reads below then see EOF.
  ContextCallback killer = ctx.onDone([pid] { ::kill(pid, SIGKILL); });

  CommandResult res;
  size_t written = 0;
  // With no input the write end closes at once, and the child reads end of file immediately.
  if (opts.input.empty()) in.closeEnd(1);
  ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
    struct pollfd pfd[3];
    int n = 0;
    int idxOut = -1, idxErr = -1, idxIn = -1;
    if (out.fd[0] >= 0) { idxOut = n; pfd[n++] = {out.fd[0], POLLIN, 0}; }
    if (err.fd[0] >= 0) { idxErr = n; pfd[n++] = {err.fd[0], POLLIN, 0}; }
    if (in.fd[1] >= 0) { idxIn = n; pfd[n++] = {in.fd[1], POLLOUT, 0}; }
    if (opts.inheritOutput && idxIn < 0) break;
    if (::poll(pfd, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[16384];
    // POLLHUP or POLLERR also triggers a read so end of file is noticed. A zero read or a
    // non-EINTR error closes that end, dropping it from the next poll.
    auto drain = [&](int idx, Pipe& p, std::string& dst) {
      if (idx < 0 || !(pfd[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(p.fd[0], buf, sizeof buf);
      if (r > 0) dst.append(buf, static_cast<size_t>(r));
      else if (r == 0 || errno != EINTR) p.closeEnd(0);
    };
    drain(idxOut, out, res.out);
    drain(idxErr, err, res.err);
    if (idxIn >= 0 && (pfd[idxIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.fd[1], opts.input.data() + written, opts.input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) in.closeEnd(1);
      // Closing after the last byte gives the child end of file.
      if (written >= opts.input.size()) in.closeEnd(1);
    }
  }
  int status = 0;
  // waitpid reaps the child and yields its status, retrying on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  killer.reset();
  // -1 when a signal ended the child, including the SIGKILL sent on cancellation.
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Only a run that a signal ended after ctx finished reports the context's error. A program that
  // exited normally keeps its result.
  if (ctx.done() && !WIFEXITED(status)) return wrap(ctx.err(), argv[0]);
  return res;
}

CommandRunner& systemRunner() {
  static SystemRunner runner;
  return runner;
}

// The joined command line is looked up first, then argv[0]. With answers for "git" and "git
// status", "git status" gets the latter and "git log" the former. Anything unknown returns exit 0
// with empty output.
Result<CommandResult> RecordingRunner::run(const Context&, const std::vector<std::string>& argv,
                                           const CommandOptions&) {
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back(argv);
  std::string line;
  for (auto& a : argv) line += (line.empty() ? "" : " ") + a;
  if (auto it = answers_.find(line); it != answers_.end()) return it->second;
  if (!argv.empty())
    if (auto it = answers_.find(argv[0]); it != answers_.end()) return it->second;
  return CommandResult{};
}

// insert_or_assign lets a later answer for a key replace an earlier one.
void RecordingRunner::answer(const std::string& key, CommandResult result) {
  std::lock_guard<std::mutex> g(mu_);
  answers_.insert_or_assign(key, Result<CommandResult>(std::move(result)));
}

void RecordingRunner::fail(const std::string& key, Error err) {
  std::lock_guard<std::mutex> g(mu_);
  answers_.insert_or_assign(key, Result<CommandResult>(std::move(err)));
}

// Returns a copy so the caller can read it while other threads keep recording.
std::vector<std::vector<std::string>> RecordingRunner::calls() {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

std::vector<std::string> RecordingRunner::callLines() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (auto& c : calls_) {
    std::string line;
    for (auto& a : c) line += (line.empty() ? "" : " ") + a;
    out.push_back(line);
  }
  return out;
}

}  // namespace tr
