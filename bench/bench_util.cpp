/*
 * Helpers the benchmarks share. They start background programs whose output goes to a log file,
 * find loopback ports, run threaded sink and echo servers, time TCP streams and round trips, keep
 * each path's best figure over rounds, and read a process's CPU time and memory from /proc. A
 * Program's lifetime bounds its child: the destructor stops it, and running() reaps it. Each
 * measurement returns 0 on failure, so bestOf can skip that figure.
 */
#include "bench/bench_util.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace tr::bench {

using namespace std::chrono;

Program::Program(std::vector<std::string> argv, std::map<std::string, std::string> env, const std::string& logPath) {
  // Inherited entries whose name env overrides are dropped and the overrides appended, so each
  // name appears once in the child's environment.
  std::vector<std::string> envs;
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
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // posix_spawnp looks args[0] up on PATH; a failed spawn leaves pid_ at -1, so running and stop
  // then do nothing.
  if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Program::~Program() { stop(); }

// waitpid with WNOHANG reaps an exited child, and pid_ then goes to -1 so later calls report no
// process.
bool Program::running() {
  if (pid_ < 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

void Program::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // The child gets 10 seconds after SIGTERM, polled through running (which reaps it); only then
  // SIGKILL and a blocking wait.
  if (!waitFor([&] { return !running(); }, seconds(10))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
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

// Checks cond once more after the limit, so a condition that became true during the last sleep
// still counts.
bool waitFor(const std::function<bool()>& cond, milliseconds limit, milliseconds every) {
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

double secondsOf(steady_clock::duration d) { return duration<double>(d).count(); }

int freeServicePort() {
  for (int tries = 0; tries < 500; ++tries) {
    // Candidates spread over 20000..44999 by process id and try number; e.g. pid 100, try 0 gives
    // 20000 + 1300 = 21300, with 31300 for the forward. Both must take a listener, or the next try
    // is made; 0 after 500 tries.
    int p = 20000 + (getpid() * 13 + tries * 137) % 25000;
    auto a = listenTCP("127.0.0.1", p);
    auto b = listenTCP("127.0.0.1", p + 10000);
    if (a.ok() && b.ok()) return p;
  }
  return 0;
}

Server::Server(Mode mode, int port) : mode_(mode) {
  auto ln = listenTCP("127.0.0.1", port);
  if (!ln.ok()) return;
  ln_ = *ln;
  std::string host;
  (void)splitHostPort(ln_->address(), host, port_);
  accept_ = std::thread([this] {
    for (;;) {
      auto c = ln_->accept();
      if (!c.ok()) return;
      std::lock_guard<std::mutex> g(mu_);
      conns_.push_back(*c);
      threads_.emplace_back([this, c = *c] { serve(*c); });
    }
  });
}

Server::~Server() {
  if (!ln_) return;
  // The listener is closed before the join because the accept thread returns only once accept
  // fails; closing the connections then ends the serving threads' reads so they can be joined.
  ln_->close();
  accept_.join();
  std::lock_guard<std::mutex> g(mu_);
  for (auto& c : conns_) c->close();
  for (auto& t : threads_) t.join();
}

void Server::serve(Conn& c) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = c.read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    if (mode_ == kEcho && c.write(buf.data(), *n)) return;
  }
  // The sink answers only after the client's end of data, so the client receiving this byte means
  // every byte was read.
  if (mode_ == kSink) (void)c.write("k", 1);
  (void)c.closeWrite();
}

double throughput(int port, size_t total) {
  auto c = dialTCP(Context::withTimeout(Context::background(), seconds(10)), "127.0.0.1", port);
  if (!c.ok()) return 0;
  std::vector<char> block(256 * 1024, 'x');
  auto t0 = steady_clock::now();
  // Whole 256 KiB blocks until total is reached, e.g. 512 blocks for 128 MiB; the clock stops at
  // the sink's one-byte answer.
  for (size_t sent = 0; sent < total; sent += block.size())
    if ((*c)->write(block.data(), block.size())) return 0;
  (void)(*c)->closeWrite();
  char k = 0;
  auto n = (*c)->read(&k, 1);
  if (!n.ok() || *n != 1) return 0;
  return static_cast<double>(total) / secondsOf(steady_clock::now() - t0);
}

double pingPong(int port, int rounds) {
  auto c = dialTCP(Context::withTimeout(Context::background(), seconds(10)), "127.0.0.1", port);
  if (!c.ok()) return 0;
  char b = 'p';
  // The first round trip sets the path up (a forward's dial); it is not timed.
  if ((*c)->write(&b, 1) || !(*c)->read(&b, 1).ok()) return 0;
  auto t0 = steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if ((*c)->write(&b, 1)) return 0;
    auto n = (*c)->read(&b, 1);
    if (!n.ok() || *n != 1) return 0;
  }
  return secondsOf(steady_clock::now() - t0) / rounds;
}

bool echoes(int port) {
  auto c = dialTCP(Context::withTimeout(Context::background(), seconds(5)), "127.0.0.1", port);
  if (!c.ok()) return false;
  char b = 'e';
  if ((*c)->write(&b, 1)) return false;
  auto n = (*c)->read(&b, 1);
  return n.ok() && *n == 1 && b == 'e';
}

void bestOf(int rounds, bool higherIsBetter, std::vector<Path>& paths) {
  for (int i = 0; i < rounds; ++i) {
    for (Path& p : paths) {
      double v = p.measure();
      // Zero or less marks a failed measurement and is skipped; best 0 means nothing recorded yet.
      // E.g. lower is better, rounds giving 12, 0 and 10 µs leave 10.
      if (v <= 0) continue;
      if (p.best <= 0 || (higherIsBetter ? v > p.best : v < p.best)) p.best = v;
    }
  }
}

double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  // The character after ')' is a space, so parsing starts at field 3; fields 14 and 15 are user
  // and system ticks. E.g. 250 + 50 ticks at 100 per second gives 3.0 s.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace tr::bench
