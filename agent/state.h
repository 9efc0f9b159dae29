// The agent's memberships and the state file that keeps them (state.json):
// the records every part of the engine shares, their JSON form, the reader
// that converts the older single-business file, and the small id/slot rules.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "common/list.h"
#include "common/time.h"

namespace tr::agent {

struct Machine {
  std::string Name;
  std::string Role;
  bool Online = false;
  std::string IP;
  std::string OS;
  bool Joined = false;
  bool Paused = false;
  bool You = false;
  bool operator==(const Machine&) const = default;
};

struct Config {
  List<int64_t> Ports;
  List<std::string> BackupPaths;
  std::string ServerAddress;
  std::string ServerName;
  bool ServerOnline = false;
  List<Machine> Machines;
};
// Structural: every field, lists element by element, absent differs from empty.
bool operator==(const Config& a, const Config& b);

struct Forward {
  std::string Listen;
  std::string Target;
  bool operator==(const Forward&) const = default;
};

struct Check {
  std::string Name;
  bool OK = false;
  std::string Info;  // omitted when empty
  bool operator==(const Check&) const = default;
};

struct Membership {
  std::string ID;
  int64_t Slot = 0;
  std::string PortalURL;
  std::string BusinessID;
  std::string BusinessName;
  int64_t SiteID = 0;
  std::string SiteName;
  std::string Role;
  std::string Hostname;
  std::string AgentSecret;
  std::string LoginServer;
  std::string AuthKey;  // omitted when empty
  Config config;        // JSON "config"
  Time JoinedAt;
  bool Paused = false;  // omitted when false

  bool valid() const;
};

struct State {
  int64_t Version = 0;
  // Null entries of the file are dropped at load, so every element is a record.
  List<Membership> Memberships;

  Membership* find(const std::string& id);
  const Membership* find(const std::string& id) const;
  int64_t freeSlot() const;
};

// JSON of the records (also used by the portal protocol and the local API).
json::Writer toJSON(const Machine& m);
json::Writer toJSON(const Config& c);
json::Writer toJSON(const Forward& f);
json::Writer toJSON(const Check& c);
json::Writer toJSON(const Membership& m);
json::Writer toJSON(const State& s);
Error fromJSON(const json::Value& v, Machine& out);
Error fromJSON(const json::Value& v, Config& out);
Error fromJSON(const json::Value& v, Forward& out);
Error fromJSON(const json::Value& v, Check& out);
Error fromJSON(const json::Value& v, Membership& out);
Error fromJSON(const json::Value& v, State& out);

std::string membershipID(const std::string& businessID, int64_t siteID);
std::string nodeDir(const std::string& dir, const std::string& id);

class stateStore {
 public:
  explicit stateStore(std::string dir);
  Result<State> Load();
  Error Save(State& st);
  Error saveLocked(State& st);
  const std::string& path() const { return path_; }

 private:
  std::mutex mu;
  std::string dir_;
  std::string path_;
};

}  // namespace tr::agent
