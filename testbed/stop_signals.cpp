/*
 * Blocks SIGINT and SIGTERM so they stay pending until sigwait takes one; SIGPIPE is ignored, so
 * writing to a closed socket fails with an error rather than ending the process.
 */
#include "testbed/stop_signals.h"

#include <csignal>
#include <pthread.h>

namespace tr::testbed {
namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

int waitForStopSignal() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace tr::testbed
