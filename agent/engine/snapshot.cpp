// The engine's one description of every membership and its live state, taken
// under one lock so that all views belong to the same instant.
#include <algorithm>

#include "agent/engine/engine.h"

namespace tr::agent {
namespace {

// Local port of the Remote Desktop forward (the main server's 3389).
constexpr int kLocalRDPPort = 13389;

// A fresh copy that shares nothing; an empty list becomes an absent one.
template <class T>
List<T> copyList(const List<T>& in) {
  if (in.empty()) return List<T>{};
  return List<T>(std::vector<T>(in.begin(), in.end()));
}

Status stoppedStatus() {
  Status s;
  s.Phase = "starting";
  s.Message = "Stopped";
  return s;
}

}  // namespace

std::vector<MemberView> Engine::Snapshot() {
  std::vector<MemberView> views;
  std::lock_guard<std::mutex> g(mu);
  views.reserve(st.Memberships.size());
  for (const Membership& m : st.Memberships) {
    MemberView v;
    v.ID = m.ID;
    v.BusinessID = m.BusinessID;
    v.BusinessName = m.BusinessName;
    v.SiteName = m.SiteName;
    v.Role = m.Role;
    v.Hostname = m.Hostname;
    v.PortalURL = m.PortalURL;
    v.JoinedAt = m.JoinedAt;
    v.Paused = m.Paused;
    v.config.ServerAddress = m.config.ServerAddress;
    v.config.ServerName = m.config.ServerName;
    v.config.ServerOnline = m.config.ServerOnline;
    v.config.Ports = copyList(m.config.Ports);
    v.config.Machines = copyList(m.config.Machines);
    if (m.Role == "branch") {
      v.LocalHost = loopbackHost(m.Slot);
      v.RDPAddress = joinHostPort(v.LocalHost, kLocalRDPPort);
    }
    if (auto it = runs.find(m.ID); it != runs.end()) {
      v.status = it->second->status;
      v.status.Forwards = copyList(it->second->status.Forwards);
      v.status.Checks = copyList(it->second->status.Checks);
    } else {
      v.status = stoppedStatus();
    }
    views.push_back(std::move(v));
  }
  std::stable_sort(views.begin(), views.end(),
                   [](const MemberView& a, const MemberView& b) { return a.JoinedAt < b.JoinedAt; });
  return views;
}

}  // namespace tr::agent
