// Shared by the benchmarks: programs run in the background, loopback servers
// that sink or echo, the measurements themselves, and the best of
// interleaved rounds (these machines are shared: a round that another
// program slowed down says nothing about the one measured).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net.h"

namespace tr::bench {

// A program in the background, its output in a file; SIGTERM (then
// SIGKILL) when destroyed.
class Program {
 public:
  Program(std::vector<std::string> argv, std::map<std::string, std::string> env, const std::string& logPath);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  bool running();
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

int freePort();
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit,
             std::chrono::milliseconds every = std::chrono::milliseconds(20));
double secondsOf(std::chrono::steady_clock::duration d);
// A loopback port p for which p + 10000 is free too (a branch's forward).
int freeServicePort();

// Serves each connection on a thread of its own: a sink answers one byte
// once the data ends, an echo sends everything back.
class Server {
 public:
  enum Mode { kSink, kEcho };
  Server(Mode mode, int port = 0);
  ~Server();
  int port() const { return port_; }

 private:
  void serve(Conn& c);
  Mode mode_;
  int port_ = 0;
  std::shared_ptr<Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
};

// Bytes per second of one stream of total bytes to a sink at port; 0 when
// the port does not carry it.
double throughput(int port, size_t total);
// Mean seconds of a 1-byte round trip through an echo at port; 0 on failure.
double pingPong(int port, int rounds);
// Whether port carries bytes to an echo and back.
bool echoes(int port);

// The best figure of each path over several interleaved rounds.
struct Path {
  std::string name;
  std::function<double()> measure;
  double best = 0;
};
void bestOf(int rounds, bool higherIsBetter, std::vector<Path>& paths);

// Seconds of CPU (user + system) a process has used, and its resident memory.
double cpuSeconds(pid_t pid);
long rssKiB(pid_t pid);

}  // namespace tr::bench
