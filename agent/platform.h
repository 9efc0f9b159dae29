// The agent's reach into the operating system, behind one interface so that
// tests run without root: loopback aliases, the user at the screen, the
// computer's name. Implemented in platform_darwin.cpp / platform_linux.cpp.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/process.h"

namespace tr::agent {

struct UserAccount {
  std::string name;
  std::string home;
  unsigned uid = 0;
  unsigned gid = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Makes sure the loopback interface carries addr (an IPv4 address).
  virtual Error ensureLoopback(const std::string& addr) = 0;
  // The account of the user signed in at the screen.
  virtual Result<UserAccount> consoleUser() = 0;
  // The computer's host name; empty when it cannot be read.
  virtual std::string deviceName() = 0;
};

Platform& systemPlatform();
// The same facilities with commands run through the given runner (tests
// pass a recording one); the runner must outlive the platform.
std::unique_ptr<Platform> newSystemPlatform(CommandRunner& runner);

}  // namespace tr::agent
