// The desktop app's copies of the agent's status records and its client of
// the agent's local API. The copies keep only what the window shows: keys the
// agent sends beyond them are dropped on decoding and never reach the window.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/list.h"
#include "common/time.h"

namespace tr::desktop {

// The agent listens here; the product never uses another address.
inline constexpr const char* kServiceAddress = "http://127.0.0.1:47800";
inline constexpr const char* kServiceNotRunning = "the Tessaroute service isn't running";

struct Machine {
  std::string Name;
  std::string Role;
  bool Online = false;
  std::string IP;
  std::string OS;
  bool Joined = false;
  bool Paused = false;
  bool You = false;
};

struct Config {
  List<int> Ports;  // null when the agent left it out or sent null
  std::string ServerAddress;
  std::string ServerName;
  bool ServerOnline = false;
  List<Machine> Machines;
};

struct Forward {
  std::string Listen;
  std::string Target;
};

struct Check {
  std::string Name;
  bool OK = false;
  std::string Info;  // omitted when empty
};

struct MemberStatus {
  std::string Phase;
  std::string Message;                  // omitted when empty
  std::string IP;                       // omitted when empty
  std::optional<bool> ServerReachable;  // omitted when absent
  Time LastHeartbeat;                   // always written
  List<Forward> Forwards;               // omitted when empty
  List<Check> Checks;                   // omitted when empty
  bool SetupRunning = false;
};

struct Membership {
  std::string ID;
  std::string BusinessID;
  std::string BusinessName;
  std::string SiteName;
  std::string Role;
  std::string Hostname;
  std::string PortalURL;
  Time JoinedAt;
  Config config;
  std::string LocalHost;   // omitted when empty
  std::string RDPAddress;  // omitted when empty
  bool Paused = false;
  MemberStatus Status;
};

struct ServiceStatus {
  std::string Version;
  std::string OS;
  std::string DeviceName;
  std::string DefaultPortal;
  List<Membership> Memberships;
};

// A newer app version that the portal offers.
struct Update {
  std::string Version;
  std::string URL;
};

// What the window and the menu-bar icon show.
struct Snapshot {
  std::string AppVersion;
  std::string Platform = "darwin";  // the page styles itself for the Mac by it
  bool ServiceRunning = false;
  std::string ServiceVersion;
  bool ServiceOutdated = false;
  std::string Busy;                      // omitted when empty
  std::optional<ServiceStatus> Service;  // omitted when absent
  bool RemoteClient = false;
  std::optional<Update> update;          // omitted when absent
};

json::Writer toJSON(const Machine& m);
json::Writer toJSON(const Config& c);
json::Writer toJSON(const Forward& f);
json::Writer toJSON(const Check& c);
json::Writer toJSON(const MemberStatus& s);
json::Writer toJSON(const Membership& m);
json::Writer toJSON(const ServiceStatus& s);
json::Writer toJSON(const Update& u);
json::Writer toJSON(const Snapshot& s);

// Lenient decoding: names match without regard to case, unknown keys are
// ignored, null leaves the zero value, a value of the wrong type is an error.
Error fromJSON(const json::Value& v, Machine& out);
Error fromJSON(const json::Value& v, Config& out);
Error fromJSON(const json::Value& v, Forward& out);
Error fromJSON(const json::Value& v, Check& out);
Error fromJSON(const json::Value& v, MemberStatus& out);
Error fromJSON(const json::Value& v, Membership& out);
Error fromJSON(const json::Value& v, ServiceStatus& out);

// Decodes a whole JSON text into a record.
template <class T>
Error decodeJSON(std::string_view text, T& out) {
  auto v = json::parse(text);
  if (!v.ok()) return v.error();
  if (Error err = json::expectObject(*v, "value")) return err;
  return fromJSON(*v, out);
}

// Client of the agent's local API. Every request carries X-Tessaroute: 1 and
// is bounded in time and in the size of the answer read.
class ServiceClient {
 public:
  // Decodes a successful answer's body; none means the body is not read.
  using Decoder = std::function<Error(std::string_view body)>;

  explicit ServiceClient(std::string base = kServiceAddress,
                         std::chrono::milliseconds timeout = std::chrono::seconds(4))
      : base_(std::move(base)), timeout_(timeout) {}

  // One request. No answer at all is kServiceNotRunning whatever the cause;
  // a status of 300 or more gives the agent's "error" text, or
  // "the service answered <status>".
  Error serviceRequest(std::string_view method, std::string_view path,
                       const std::optional<json::Writer>& body, const Decoder& out = {}) const;

  // GET /api/status, decoded into a fresh record.
  Result<ServiceStatus> fetchServiceStatus() const;

  // A Decoder that fills a record.
  template <class T>
  static Decoder into(T& out) {
    return [&out](std::string_view body) { return decodeJSON(body, out); };
  }

  static constexpr size_t kMaxBody = 4u << 20;  // a bigger answer is cut and fails to decode

 private:
  std::string base_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tr::desktop
