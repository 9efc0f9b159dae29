// A runner's live status and the records the local API reports: one
// membership as seen from outside (MemberView) and the agent as a whole
// (statusResponse), with their JSON form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/state.h"
#include "common/json.h"
#include "common/list.h"
#include "common/time.h"

namespace tr::agent {

inline constexpr const char* kConnecting = "Connecting to the private network\u2026";

struct Status {
  std::string Phase;                    // "starting", "online", "error", "paused"
  std::string Message;                  // omitted when empty
  std::string IP;                       // omitted when empty
  std::optional<bool> ServerReachable;  // omitted when absent
  Time LastHeartbeat;                   // always written; zero before the first
  List<Forward> Forwards;               // omitted when empty
  List<Check> Checks;                   // omitted when empty
  bool SetupRunning = false;
};

struct MemberView {
  std::string ID;
  std::string BusinessID;
  std::string BusinessName;
  std::string SiteName;
  std::string Role;
  std::string Hostname;
  std::string PortalURL;
  Time JoinedAt;
  Config config;          // backup paths always emptied (written as null)
  std::string LocalHost;  // omitted when empty
  std::string RDPAddress; // omitted when empty
  bool Paused = false;
  Status status;
};

struct statusResponse {
  std::string Version;
  std::string OS = "macOS";
  std::string DeviceName;
  std::string DefaultPortal;
  List<MemberView> Memberships;  // written as [] when there are none
};

json::Writer toJSON(const Status& s);
json::Writer toJSON(const MemberView& v);
json::Writer toJSON(const statusResponse& r);
Error fromJSON(const json::Value& v, Status& out);
Error fromJSON(const json::Value& v, MemberView& out);
Error fromJSON(const json::Value& v, statusResponse& out);

}  // namespace tr::agent
