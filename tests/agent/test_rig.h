// An engine on real files in a temporary directory, with a fake clock, the
// in-process private network and portal, a fake platform and a collected log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine/engine.h"
#include "common/clock.h"
#include "tests/agent/test_node.h"
#include "tests/agent/test_platform.h"
#include "tests/agent/test_portal.h"
#include "tests/agent/test_util.h"

namespace tr::agent {

struct EngineRig {
  std::string dir;
  FakeClock clock;
  TestNet net;
  TestPortal portal;
  FakePlatform platform;
  TestLog log;
  std::unique_ptr<Engine> engine;

  EngineRig();
  ~EngineRig();

  // A complete membership of this rig's portal.
  Membership member(const std::string& business, int64_t site, const std::string& role = "branch");
  void writeState(const std::vector<Membership>& ms);
  std::string stateText();
  std::optional<Membership> stored(const std::string& id);  // as the file holds it

  EngineOptions options();
  // Makes the engine (not started).
  Engine& make();
  Engine& make(const EngineOptions& opts);
  // Makes and starts it; the start must succeed.
  Engine& start();

  std::optional<MemberView> view(const std::string& id);
  Status status(const std::string& id);  // phase "" when unknown
  bool waitPhase(const std::string& id, const std::string& phase);
};

}  // namespace tr::agent
