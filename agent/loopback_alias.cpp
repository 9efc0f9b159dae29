#include "agent/loopback_alias.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/strings.h"

namespace tr::agent {

bool interfaceHasAddress(const std::string& addr) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  // The loop ends at the first match, and freeifaddrs still runs afterwards.
  for (ifaddrs* ifa = list; ifa != nullptr && !found; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr && addr == text) found = true;
  }
  ::freeifaddrs(list);
  return found;
}

Error addLoopbackAlias(CommandRunner& runner, const std::string& addr,
                       const std::function<bool(const std::string&)>& present) {
  if (addr == "127.0.0.1") return Error();
  if (present && present(addr)) return Error();
  // The address goes to ifconfig as one argument of its vector: no shell sees it.
  auto res = runner.run(Context::background(), {"/sbin/ifconfig", "lo0", "alias", addr, "up"});
  Error err;
  std::string output;
  if (!res.ok()) {
    err = res.error();
  } else if (res->exitCode != 0) {
    err = errorf("exit status %d", res->exitCode);
    // The output of both streams is kept only for a nonzero exit, so the message shows what
    // ifconfig printed.
    output = trimSpace(res->out + res->err);
  }
  if (!err) return Error();
  return errorf("adding loopback address %s: %s %s", addr.c_str(), err.message().c_str(), output.c_str());
}

}  // namespace tr::agent
