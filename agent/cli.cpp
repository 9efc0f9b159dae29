/*
 * Dispatches the agent's command line on its first argument and returns the process exit code.
 * Installer actions, install and uninstall, go through must, which prints any error prefixed with
 * "Tessaroute: " and gives 1. "status" reads /api/status without a token and prints it as JSON or
 * as text. "admin" and "run" return their own exit codes, and an unknown command gives 2.
 */
#include "agent/cli.h"

#include "agent/admin.h"
#include "agent/api_client.h"
#include "agent/engine/status.h"
#include "agent/paths.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/version.h"

namespace tr::agent {

// Gives 0 for no error and 1 after printing and flushing the message to errOut.
int must(const Error& err, FILE* errOut) {
  if (!err) return 0;
  std::fprintf(errOut, "Tessaroute: %s\n", err.message().c_str());
  std::fflush(errOut);
  return 1;
}

static void printMembership(const MemberView& m, FILE* out) {
  std::fprintf(out, "\n%s (%s)\n  this device: %s, %s\n  status:      %s %s\n  address:     %s\n",
               m.BusinessName.c_str(), m.BusinessID.c_str(), m.SiteName.c_str(), m.Role.c_str(),
               m.status.Phase.c_str(), m.status.Message.c_str(), m.status.IP.c_str());
  // Only the "branch" role gets the extra line about its main server and its Remote Desktop
  // address.
  if (m.Role == "branch") {
    std::fprintf(out, "  main server: %s %s, Remote Desktop at %s\n", m.config.ServerName.c_str(),
                 m.config.ServerAddress.c_str(), m.RDPAddress.c_str());
  }
}

Error printStatus(bool asJSON, FILE* out) {
  statusResponse st;
  // The status call sends an empty token, so no Authorization header goes out.
  if (Error err = apiCallInto("GET", "/api/status", "", nullptr, st)) return err;
  if (asJSON) {
    // Through the record, so members it does not know are not passed on.
    std::fprintf(out, "%s\n", json::dump(toJSON(st)).c_str());
  } else {
    std::fprintf(out, "Tessaroute %s on %s\n", st.Version.c_str(), st.DeviceName.c_str());
    if (st.Memberships.empty()) std::fprintf(out, "Not part of any business yet.\n");
    for (const MemberView& m : st.Memberships) printMembership(m, out);
  }
  std::fflush(out);
  return Error();
}

int runCommandLine(const std::vector<std::string>& args, CommandLine& cl) {
  const std::string cmd = args.empty() ? "" : args[0];
  // No arguments calls install(true), and "install" calls install(false).
  if (cmd.empty()) return must(cl.installer->install(true), cl.err);
  if (cmd == "install") return must(cl.installer->install(false), cl.err);
  if (cmd == "uninstall") return must(cl.installer->uninstall(), cl.err);
  // JSON output only when the second argument is exactly "--json"; other extra arguments are
  // ignored.
  if (cmd == "status") return must(printStatus(args.size() > 1 && args[1] == "--json", cl.out), cl.err);
  // The arguments after "admin" are passed on, and adminCommand's exit codes 0, 1 and 2 are
  // returned unchanged.
  if (cmd == "admin") return adminCommand(std::vector<std::string>(args.begin() + 1, args.end()), *cl.installer);
  if (cmd == "run") return runService(agentDir(), cl.newEngine);
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    std::fprintf(cl.out, "%s\n", kVersion);
    std::fflush(cl.out);
    return 0;
  }
  // For example, "stat" prints unknown command with the name quoted and the list of commands, then
  // exits with 2.
  std::fprintf(cl.err, "unknown command %s (install, uninstall, status, admin, run, version)\n", quote(cmd).c_str());
  return 2;
}

}  // namespace tr::agent
