/*
 * EngineRig gathers a fake network, clock, platform, portal and log around an Engine whose files
 * live in a fresh temporary directory. member builds a Membership aimed at the rig's portal.
 * writeState, stateText and stored write and read state.json directly. make and start build the
 * engine from options that wire in the fakes. view, status and waitPhase read the engine's
 * snapshot, so make or start must come before them.
 */
#include "tests/agent/test_rig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/fs.h"
#include "common/json.h"

namespace tr::agent {

using namespace std::chrono_literals;

EngineRig::EngineRig() {
  auto d = makeTempDir("engine-test");
  EXPECT_TRUE(d.ok());
  // When the temporary directory cannot be made, "/nonexistent" marks that there is none, and the
  // destructor skips removal.
  dir = d.ok() ? joinPath(*d, "agent") : "/nonexistent";
}

EngineRig::~EngineRig() {
  // The engine is destroyed before its directory is removed.
  engine.reset();
  // The parent of dir is removed, which takes out the whole temporary directory made for this rig.
  if (dir != "/nonexistent") (void)removeAll(dirName(dir));
}

Membership EngineRig::member(const std::string& business, int64_t site, const std::string& role) {
  Membership m;
  m.BusinessID = business;
  m.SiteID = site;
  m.ID = membershipID(business, site);
  // Slots apart from other test processes that listen on loopback hosts.
  m.Slot = 10 + (getpid() % 60) * 4 + site % 4;
  m.PortalURL = portal.url();
  m.BusinessName = business + " Ltd";
  m.SiteName = "Site " + std::to_string(site);
  m.Role = role;
  m.Hostname = "host-" + std::to_string(site);
  m.AgentSecret = "secret-" + std::to_string(site);
  m.LoginServer = "http://127.0.0.1:1";
  m.AuthKey = "key-" + std::to_string(site);
  m.JoinedAt = Time::fromUnix(1700000000 + site);
  return m;
}

void EngineRig::writeState(const std::vector<Membership>& ms) {
  State st;
  st.Version = 2;
  st.Memberships = List<Membership>(ms);
  stateStore store(dir);
  // ASSERT stops the test if saving fails.
  ASSERT_FALSE(store.Save(st));
}

std::string EngineRig::stateText() {
  auto t = readFile(joinPath(dir, "state.json"));
  // A missing or unreadable state file reads as empty, so stored returns nothing.
  return t.ok() ? *t : "";
}

std::optional<Membership> EngineRig::stored(const std::string& id) {
  auto v = json::parse(stateText());
  if (!v.ok()) return std::nullopt;
  State st;
  // fromJSON gives a true Error when decoding fails.
  if (fromJSON(*v, st)) return std::nullopt;
  if (const Membership* m = st.find(id)) return *m;
  return std::nullopt;
}

EngineOptions EngineRig::options() {
  EngineOptions o;
  o.nodeFactory = net.factory();
  o.clock = &clock;
  o.platform = &platform;
  o.version = "9.9.9";
  return o;
}

Engine& EngineRig::make() { return make(options()); }

Engine& EngineRig::make(const EngineOptions& opts) {
  // Any earlier engine is replaced.
  engine = std::make_unique<Engine>(dir, log.func(), opts);
  return *engine;
}

Engine& EngineRig::start() {
  make();
  Error err = engine->Start();
  EXPECT_FALSE(err) << err.message();
  return *engine;
}

std::optional<MemberView> EngineRig::view(const std::string& id) {
  for (auto& v : engine->Snapshot())
    if (v.ID == id) return v;
  return std::nullopt;
}

Status EngineRig::status(const std::string& id) {
  auto v = view(id);
  // A membership absent from the snapshot reports a default-constructed Status.
  return v ? v->status : Status{};
}

bool EngineRig::waitPhase(const std::string& id, const std::string& phase) {
  // eventually polls the snapshot until the phase matches, or gives up and returns false.
  return eventually([&] { return status(id).Phase == phase; });
}

}  // namespace tr::agent
