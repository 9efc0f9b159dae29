/*
 * Serves the window's calls: snapshots built from the service's status, privileged agent commands
 * through the admin prompt, and direct service requests. Changes end in refresh(), which pushes a
 * snapshot only when its JSON differs from the last, with a sequence number so an older snapshot
 * never follows a newer one. Long operations set a busy marker that BusyGuard clears. mu_ guards
 * shared fields; pushMu_ orders pushes.
 */
#include "desktop/bridge.h"

#include "common/strings.h"
#include "common/version.h"
#include "desktop/admin_prompt.h"
#include "desktop/app_info.h"
#include "desktop/join_input.h"
#include "desktop/rdp.h"
#include "desktop/update.h"

namespace tr::desktop {
namespace {

constexpr const char* kGone = "that business isn't on this device any more";

// Uppercases only ASCII letters, leaving other bytes as they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// Clears the busy marker on every way out of an operation that set it.
struct Bridge::BusyGuard {
  Bridge& bridge;
  ~BusyGuard() { bridge.setBusy(""); }
};

Bridge::Bridge(BridgeOptions opts)
    : opts_(std::move(opts)),
      version_(opts_.appVersion.empty() ? std::string(kVersion) : opts_.appVersion),
      service_(opts_.serviceAddress, opts_.serviceTimeout) {
  // Unset hooks fall back to the system lookups, so later calls invoke them without checks.
  if (!opts_.agentPath) opts_.agentPath = [] { return agentPath(); };
  if (!opts_.portalOverride) opts_.portalOverride = [] { return portalOverride(); };
  if (!opts_.hostName) opts_.hostName = [] { return hostName(); };
}

CommandRunner& Bridge::runner() const { return opts_.runner ? *opts_.runner : systemRunner(); }

void Bridge::setListener(Listener listener) {
  std::lock_guard<std::mutex> g(mu_);
  listener_ = std::move(listener);
}

void Bridge::setAutostart(std::shared_ptr<Autostart> autostart) {
  std::lock_guard<std::mutex> g(mu_);
  autostart_ = std::move(autostart);
}

Snapshot Bridge::snapshot() {
  Snapshot s;
  s.RemoteClient = remoteClientInstalled(opts_.remoteClients);
  s.AppVersion = version_;
  // The agent's own reason for failing is not shown: the window only says
  // that the service isn't running.
  if (auto st = service_.fetchServiceStatus(); st.ok()) {
    s.ServiceRunning = true;
    s.ServiceVersion = st->Version;
    // A "dev" build never reports the service as outdated; otherwise any version difference does.
    s.ServiceOutdated = version_ != "dev" && st->Version != version_;
    s.Service = std::move(*st);
  }
  // The service call above runs without the lock; only the shared fields are read under it.
  std::lock_guard<std::mutex> g(mu_);
  s.Busy = busy_;
  s.update = update_;
  return s;
}

Snapshot Bridge::refresh() {
  Snapshot snap = snapshot();
  std::string text = json::dump(toJSON(snap));
  bool changed = false;
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Comparing serialised text means an unchanged snapshot causes no push.
    changed = text != lastJSON_;
    lastJSON_ = std::move(text);
    // The sequence number is taken under the same lock as the comparison, so it orders refreshes
    // by when they compared.
    seq = ++seq_;
  }
  if (changed) push(snap, seq);
  return snap;
}

void Bridge::push(const Snapshot& snap, uint64_t seq) {
  std::lock_guard<std::mutex> serial(pushMu_);
  // A refresh that compared its text later may already have pushed newer
  // state; showing this older one after it would turn the window back.
  if (seq < pushed_) return;
  pushed_ = seq;
  Listener listener;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The listener is copied under mu_ and called outside it, while pushMu_ still keeps calls in
    // order.
    listener = listener_;
  }
  if (listener) listener(snap);
}

void Bridge::setBusy(const std::string& marker) {
  {
    std::lock_guard<std::mutex> g(mu_);
    busy_ = marker;
  }
  refresh();
}

Result<Membership> Bridge::membership(const std::string& id) {
  // Refreshing first means a business removed since the last push is reported as gone.
  Snapshot snap = refresh();
  if (snap.Service) {
    for (const Membership& m : snap.Service->Memberships)
      if (m.ID == id) return m;
  }
  return Error(kGone);
}

Snapshot Bridge::State() { return refresh(); }

Result<std::string> Bridge::runAdminStep(const std::string& prompt, const std::vector<std::string>& args) {
  auto agent = opts_.agentPath();
  // Any failure to locate the agent is reported as the missing-service message, whatever its own
  // error.
  if (!agent.ok()) return Error(kAgentMissing);
  return runAdmin(runner(), *agent, prompt, args);
}

Result<Membership> Bridge::Join(const std::string& businessID, const std::string& code,
                                const std::string& deviceName) {
  std::string business = upper(trimSpace(businessID));
  std::string cleanCode = normaliseCode(code);
  if (business.empty()) return Error("Enter the Business ID.");
  // Only eight letters and digits get the dash; nine would pass a bare length test.
  if (cleanCode.size() != 9 || cleanCode[4] != '-')
    return Error("The device code has 8 letters and numbers, like HX29-TBLC.");
  std::string name = trimSpace(deviceName);
  // An empty device name falls back to the raw host name, without the ".local" trimming DeviceName
  // applies.
  if (name.empty()) name = opts_.hostName();

  setBusy("join");
  // The guard clears the marker on every return, error paths included; its refresh runs after the
  // one below.
  BusyGuard guard{*this};
  std::vector<std::string> args = {"join", "--business", business, "--code", cleanCode, "--name", name};
  if (std::string portal = opts_.portalOverride(); !portal.empty()) {
    args.push_back("--portal");
    args.push_back(portal);
  }
  auto line = runAdminStep("Tessaroute needs an administrator to connect this device to a business.", args);
  if (!line.ok()) return line.error();

  // The change went through; a membership that doesn't decode only leaves
  // the window without its details until the next refresh.
  Membership m;
  if (auto v = json::parse(*line); v.ok()) {
    if (const json::Value* mv = json::member(*v, "membership"); mv && mv->is_object()) {
      if (fromJSON(*mv, m)) m = Membership{};
    }
  }
  refresh();
  return m;
}

Error Bridge::Leave(const std::string& id) {
  // The lookup lets the prompt name the business, and an unknown id fails before any prompt
  // appears.
  auto m = membership(id);
  if (!m.ok()) return m.error();
  setBusy("leave:" + id);
  BusyGuard guard{*this};
  std::string prompt =
      strprintf("Tessaroute needs an administrator to disconnect this device from %s.", m->BusinessName.c_str());
  auto res = runAdminStep(prompt, {"leave", "--id", id});
  // Refreshes whatever the outcome so the window shows the agent's current state.
  refresh();
  return res.ok() ? Error() : res.error();
}

Error Bridge::RepairService() {
  setBusy("service");
  BusyGuard guard{*this};
  auto res = runAdminStep("Tessaroute needs an administrator to start its background service.", {"install"});
  refresh();
  return res.ok() ? Error() : res.error();
}

Error Bridge::SetOn(const std::string& id, bool on) {
  json::Writer body = json::Writer::object();
  body["id"] = id;
  body["paused"] = !on;
  // paused is the inverse of on; no busy marker is set for this request.
  Error err = service_.serviceRequest("POST", "/api/pause", body);
  refresh();
  return err;
}

Error Bridge::RunSetup(const std::string& id) {
  json::Writer body = json::Writer::object();
  body["id"] = id;
  return service_.serviceRequest("POST", "/api/setup", body);
}

Error Bridge::OpenServer(const std::string& id) {
  auto m = membership(id);
  if (!m.ok()) return m.error();
  // Only a branch with an RDP address has a main server to open; both failures share one message.
  if (m->Role != "branch" || m->RDPAddress.empty()) return Error("this device is the main server of that business");
  if (m->config.ServerAddress.empty()) return Error("the main server hasn't come online yet");
  if (!remoteClientInstalled(opts_.remoteClients))
    return Error("install Microsoft's free Windows App to open the main server");
  // The connection file is written into the app's folder and its path handed to the remote client.
  RdpFile file = rdpFile(*m);
  auto dir = opts_.paths.appDir();
  if (!dir.ok()) return dir.error();
  auto path = writeRdpFile(*dir, rdpFileName(*m, file), file.text);
  if (!path.ok()) return path.error();
  return openRDP(runner(), opts_.remoteClients, *path);
}

Error Bridge::OpenPortal(const std::string& id) {
  auto m = membership(id);
  if (!m.ok()) return m.error();
  // Only http and https addresses are opened; anything else, including an empty PortalURL, is
  // refused.
  if (startsWith(m->PortalURL, "https://") || startsWith(m->PortalURL, "http://"))
    return openAddress(runner(), m->PortalURL);
  return Error("no portal address");
}

Error Bridge::GetRemoteClient() { return openAddress(runner(), opts_.storePage); }

void Bridge::checkForUpdate() {
  Snapshot snap = snapshot();
  // No check runs without a reachable service or in a dev build; the update portal comes from the
  // service's status.
  if (!snap.Service || version_ == "dev") return;
  UpdateRequest req{updatePortal(*snap.Service), version_, opts_.updateTimeout, opts_.updateCAFile};
  auto found = fetchUpdate(req);
  if (!found.ok()) return;  // the offer held so far stays
  {
    std::lock_guard<std::mutex> g(mu_);
    update_ = *found;
  }
  refresh();
}

Error Bridge::DownloadUpdate() {
  std::optional<Update> held;
  {
    std::lock_guard<std::mutex> g(mu_);
    held = update_;
  }
  if (!held) return Error("Tessaroute is up to date");
  return openAddress(runner(), held->URL);
}

bool Bridge::LaunchAtLogin() {
  std::shared_ptr<Autostart> a;
  {
    std::lock_guard<std::mutex> g(mu_);
    a = autostart_;
  }
  if (!a) return false;
  auto on = a->enabled();
  return on.ok() && *on;
}

Error Bridge::SetLaunchAtLogin(bool on) {
  std::shared_ptr<Autostart> a;
  {
    std::lock_guard<std::mutex> g(mu_);
    a = autostart_;
  }
  if (!a) return Error("starting at sign-in isn't available on this system");
  return a->setEnabled(on);
}

// Goes through the hostName hook, so a supplied one also feeds the offered device name.
std::string Bridge::DeviceName() { return deviceNameFrom(opts_.hostName()); }

}  // namespace tr::desktop
