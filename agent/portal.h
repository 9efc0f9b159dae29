// The agent's side of the portal protocol: join, heartbeat and leave, as
// JSON over HTTP(S) on the one shared client (20 s per request, at most
// 1 MiB of an answer read). A refusal carries the portal's own words.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "agent/state.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace tr::agent {

struct joinRequest {
  std::string BusinessID;
  std::string Code;
  std::string DeviceName;
  std::string OS = "darwin";
  std::string Version;
};

struct joinResponse {
  int64_t SiteID = 0;
  std::string SiteName;
  std::string Role;
  std::string Hostname;
  std::string BusinessID;
  std::string BusinessName;
  std::string LoginServer;
  std::string AuthKey;
  std::string AgentSecret;
  Config config;
};

struct heartbeatRequest {
  int64_t SiteID = 0;
  std::string Secret;
  std::string IP;
  std::string Version;
  std::string OS = "darwin";
  bool Online = false;
  bool Paused = false;
  std::optional<bool> ServerReachable;  // omitted when absent
  List<Check> Checks;                   // omitted when empty
  std::string ErrorText;                // JSON "error", omitted when empty
};

struct heartbeatResponse {
  Config config;
  bool Left = false;
};

// The error for an answer with status 300 or more; kind() is the status,
// message() the portal's "error" text (or a fallback naming the status).
Error portalError(int status, const std::string& message);
bool isPortalError(const Error& err, int status);

json::Writer toJSON(const joinRequest& r);
json::Writer toJSON(const heartbeatRequest& r);
Error fromJSON(const json::Value& v, joinResponse& out);
Error fromJSON(const json::Value& v, heartbeatResponse& out);
Error fromJSON(const json::Value& v, joinRequest& out);       // for the test portal
Error fromJSON(const json::Value& v, heartbeatRequest& out);  // for the test portal
json::Writer toJSON(const joinResponse& r);
json::Writer toJSON(const heartbeatResponse& r);

// Posts body to url; on success decodes the answer into *answer (when given).
Error postJSON(const Context& ctx, const std::string& url, const json::Writer& body, json::Value* answer);
Result<joinResponse> joinPortal(const Context& ctx, const std::string& portal, const joinRequest& req);
Result<heartbeatResponse> sendHeartbeat(const Context& ctx, const std::string& portal, const heartbeatRequest& req);
Error leavePortal(const Context& ctx, const std::string& portal, int64_t siteID, const std::string& secret);

// The overall limit per portal request (20 s); tests shorten it.
void setPortalRequestLimit(std::chrono::milliseconds limit);

}  // namespace tr::agent
