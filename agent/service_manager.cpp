/*
 * Runs service-manager commands and turns their outcome into errors. It also lets the service
 * process wait for SIGTERM or SIGINT by blocking both and taking them with sigwait, so Start and
 * Stop run on the waiting thread.
 */
#include "agent/service_manager.h"

#include <cerrno>
#include <csignal>

#include "common/strings.h"

namespace tr::agent {

ServiceDefinition serviceDefinition(const std::string& executable) {
  ServiceDefinition d;
  d.executable = executable;
  return d;
}

Error runManagerCommand(CommandRunner& runner, const std::string& name, const std::vector<std::string>& argv,
                        bool stderrFails) {
  Result<CommandResult> res = runner.run(Context::background(), argv);
  if (!res.ok()) return errorf("%s failed: %s", quote(name).c_str(), res.error().message().c_str());
  // launchctl reports some failures only on its error output, with status 0.
  if (stderrFails && !res->err.empty() && !endsWith(res->err, "Operation now in progress\n")) {
    return errorf("%s failed with stderr: %s", quote(name).c_str(), res->err.c_str());
  }
  if (res->exitCode == -1) return Error("signal: killed");
  if (res->exitCode != 0) {
    std::string msg = strprintf("exit status %d", res->exitCode);
    std::string detail = trimSpace(res->err);
    // With stderrFails set, stderr reaching here is empty or only the in-progress line, so it is
    // left out of the message.
    if (!stderrFails && !detail.empty()) msg += ": " + detail;
    return Error(msg);
  }
  return Error();
}

static sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void blockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Error runUntilSignal(ServiceProgram& program) {
  blockTerminationSignals();
  if (Error err = program.Start()) return err;
  sigset_t set = terminationSignals();
  int sig = 0;
  // sigwait is retried until it succeeds; whichever of the two signals arrives, Stop follows.
  while (::sigwait(&set, &sig) != 0) {
  }
  return program.Stop();
}

}  // namespace tr::agent
