// Installing and removing the agent: copy the running program to its fixed
// place (never overwriting a running file in place), define and start the
// service and wait until it answers; or leave every business through the
// running service, remove the service and delete the agent directory.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "agent/service_manager.h"
#include "common/error.h"

namespace tr::agent {

struct InstallOptions {
  std::string installedPath;                        // empty: the product's place
  std::vector<std::string> legacyPaths;             // empty: the former places
  std::function<bool()> isAdmin;                    // null: effective user is root
  std::function<Result<std::string>()> executable;  // null: the running program
  std::string version;                              // empty: the build's version
  std::chrono::milliseconds waitLimit{20000};       // for the service to answer
  std::chrono::milliseconds waitPoll{300};
  FILE* out = stdout;
  FILE* err = stderr;
};

class Installer {
 public:
  Installer(ServiceManager& services, InstallOptions opts = {});

  // With hint, a missing administrator right gives the sudo hint.
  Error install(bool hint);
  Error uninstall();
  // The version the running service reports; empty when it does not answer.
  std::string installedVersion();
  // Whether the service answered (any version) within limit.
  bool waitForService(std::chrono::milliseconds limit);
  void cleanupLegacy();
  // "run it with sudo: sudo <this program> <command>"; starts nothing.
  Error relaunchAsAdmin(const std::string& command);

  bool isAdmin() const;
  const std::string& version() const { return opts_.version; }
  const InstallOptions& options() const { return opts_; }

 private:
  void leaveAll();
  ServiceManager& services_;
  InstallOptions opts_;
};

// Copies src to dst through dst + ".new" and one rename, keeping the
// replaced file as dst + ".old". Nothing is copied when both are one file.
Error copySelf(const std::string& src, const std::string& dst);
// Whether both paths (links followed) name the same file.
bool sameFile(const std::string& a, const std::string& b);

}  // namespace tr::agent
