// The test portal's records: businesses, their sites (a main server and
// branches), the devices that joined them and the one-time device codes.
// Kept in portal.json in the state directory (mode 0600), rewritten whole
// after each change; device codes and agent secrets only as digests. What
// heartbeats report (online, switched off) lives in memory only. Errors carry
// the HTTP status of the answer. Safe for concurrent use.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/list.h"
#include "common/time.h"

namespace tr::testbed {

struct Device {
  std::string secretHash, name, os, version;
  std::string ip;  // its private-network address, once reported online
  Time joinedAt;
};

struct Site {
  int64_t id = 0;  // unique across the portal, never reused
  std::string name, role, hostname;
  std::optional<Device> device;
};

struct DeviceCode {
  std::string hash;
  int64_t siteId = 0;
  Time expires;
  bool spent = false;
};

struct Business {
  std::string id, name;
  std::string network;  // its network's name at the coordination server
  List<int64_t> ports;
  List<std::string> backupPaths;
  std::vector<Site> sites;
  std::vector<DeviceCode> codes;
};

// What the last heartbeat of a site said.
struct Liveness {
  Time lastHeartbeat;
  bool online = false, paused = false;
  std::optional<bool> serverReachable;
  json::Value checks;
};

struct Heartbeat {
  std::string ip, version, os;
  bool online = false, paused = false;
  std::optional<bool> serverReachable;
  json::Value checks;
};

struct IssuedCode {
  std::string code;
  int64_t siteId = 0;
  Time expires;
};

struct Joined {
  Business business;  // after the join
  Site site;
  std::string agentSecret;
};

class PortalStore {
 public:
  struct Options {
    std::string stateDir;
    Clock* clock = &realClock();
    std::chrono::seconds codeLifetime{7 * 24 * 3600};
    std::chrono::seconds onlineWindow{90};  // a device counts as online this long after a heartbeat
  };

  explicit PortalStore(Options opts);
  Error load();

  // Administration.
  Result<Business> createBusiness(const std::string& id, const std::string& name);
  // A code for a new site (siteId 0) or for an existing site without a device.
  Result<IssuedCode> issueCode(const std::string& businessId, const std::string& siteName, const std::string& role,
                               int64_t siteId);
  Result<Business> setConfig(const std::string& businessId, const std::optional<List<int64_t>>& ports,
                             const std::optional<List<std::string>>& backupPaths);
  // Removes a site with its device; that device's next heartbeat gets 410.
  Error removeSite(int64_t siteId);
  std::vector<Business> businesses() const;
  std::optional<Liveness> liveness(int64_t siteId) const;

  // The agent's side.
  // Checks a code without spending it; gives the business's network.
  Result<std::string> checkCode(const std::string& businessId, const std::string& code);
  Result<Joined> join(const std::string& businessId, const std::string& code, const std::string& deviceName,
                      const std::string& os, const std::string& version);
  // Records the heartbeat; gives the device's business and site id, or 410.
  Result<Business> heartbeat(int64_t siteId, const std::string& secret, const Heartbeat& hb);
  Error leave(int64_t siteId, const std::string& secret);

  // The configuration as the device of siteId is to see it.
  json::Writer configJSON(const Business& b, int64_t siteId) const;

 private:
  struct Lookup {
    Business* business = nullptr;
    Site* site = nullptr;
  };
  Lookup findSiteLocked(int64_t siteId);
  Business* findBusinessLocked(const std::string& id);
  Result<DeviceCode*> codeLocked(Business& b, const std::string& code);
  bool onlineLocked(const Site& s) const;
  Error commitLocked(std::vector<Business> before, int64_t nextBefore);
  Error saveLocked();
  std::string encodeLocked() const;
  Error decode(const std::string& text);

  Options opts_;
  std::string path_;
  mutable std::mutex mu_;
  std::vector<Business> businesses_;
  int64_t nextSiteId_ = 1;
  std::map<int64_t, Liveness> live_;
};

}  // namespace tr::testbed
