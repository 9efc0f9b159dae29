// Joining a business: check the address and the Business ID, register the
// device at the portal, keep the new membership and start its runner.
#include "agent/engine/engine.h"
#include "agent/portal.h"
#include "common/fs.h"
#include "common/strings.h"

namespace tr::agent {
namespace {

std::string trimPortal(const std::string& portal) {
  std::string p = trimSpace(portal);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

Membership fromAnswer(const joinResponse& a, const std::string& portal, Time now) {
  Membership m;
  m.ID = membershipID(a.BusinessID, a.SiteID);
  m.PortalURL = portal;
  m.BusinessID = a.BusinessID;
  m.BusinessName = a.BusinessName;
  m.SiteID = a.SiteID;
  m.SiteName = a.SiteName;
  m.Role = a.Role;
  m.Hostname = a.Hostname;
  m.AgentSecret = a.AgentSecret;
  m.LoginServer = a.LoginServer;
  m.AuthKey = a.AuthKey;
  m.config = a.config;
  m.JoinedAt = now;
  m.Paused = false;
  return m;
}

}  // namespace

Result<MemberView> Engine::Join(const Context& ctx, const std::string& portalAddress, const std::string& businessID,
                                const std::string& code, const std::string& deviceName) {
  const std::string portal = trimPortal(portalAddress);
  // Byte for byte on purpose: an upper-case scheme is refused too.
  if (!startsWith(portal, "https://") && !startsWith(portal, "http://"))
    return Error("the portal address must start with https://");
  const std::string business = trimSpace(businessID);

  // A second code for a business already joined would orphan the first
  // registration: refuse before the code is spent.
  {
    std::lock_guard<std::mutex> g(mu);
    for (const Membership& m : st.Memberships) {
      if (equalFold(m.BusinessID, business) && equalFold(m.PortalURL, portal))
        return errorf("this device is already part of %s. Leave it there first to join with a different code",
                      m.BusinessName.c_str());
    }
  }

  joinRequest req;
  req.BusinessID = business;
  req.Code = trimSpace(code);
  req.DeviceName = deviceName;
  req.OS = "darwin";
  req.Version = version();
  auto answer = joinPortal(ctx, portal, req);
  if (!answer.ok()) return answer.error();

  Membership m = fromAnswer(*answer, portal, clock().now().utc());
  Error saveErr;
  {
    std::unique_lock<std::mutex> lk(mu);
    if (m.Role == "server") {
      for (const Membership& other : st.Memberships) {
        if (other.Role == "server")
          return errorf("this PC is already the main server of %s; one PC can be the main server of one business",
                        other.BusinessName.c_str());
      }
    }
    if (st.find(m.ID) != nullptr) {
      // The same site again (through another portal address): the new
      // membership replaces the old one and keeps its slot.
      lk.unlock();
      stop(m.ID);
      lk.lock();
    }
    if (const Membership* old = st.find(m.ID)) {
      m.Slot = old->Slot;
      removeLocked(m.ID);
    } else {
      m.Slot = st.freeSlot();
    }
    st.Memberships.push_back(m);
    st.Memberships.markFilled();
    saveErr = store.Save(st);
  }
  if (saveErr) return wrap(saveErr, "saving state");

  // A node directory left from an earlier membership of this id would keep
  // the old identity; the node must enrol afresh with the new key.
  removeAll(nodeDir(dir_, m.ID));
  logf("joined %s as %s (%s)", m.BusinessName.c_str(), m.SiteName.c_str(), m.Role.c_str());
  launch(m.ID);

  for (MemberView& v : Snapshot()) {
    if (v.ID == m.ID) return v;
  }
  return Error("this device isn't part of that business");
}

}  // namespace tr::agent
