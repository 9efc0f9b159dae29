/*
 * Drives the portal's HTTP API with a real coordinator behind it. Admins create businesses, device
 * codes and settings; devices join with a Business ID and a code, send heartbeats and leave.
 * PortalTest starts the coordinator first because the portal is given its URL and admin secret,
 * and a join goes to the coordinator for a node key in the business's network. A fake clock moves
 * code expiry and online status forward, and calling startPortal or startCoordinator again
 * rebuilds that server on its same state directory.
 */
#include "testbed/portal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/fs.h"
#include "common/strings.h"
#include "testbed/coordinator.h"
#include "tests/testbed/test_util.h"

namespace tr::testbed {
namespace {

using namespace std::chrono_literals;

struct Device {
  int64_t siteId = 0;
  std::string secret;
};

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 picks a free port here; a later call can pass the old port back so the portal's
    // stored URL still reaches the coordinator.
    startCoordinator(0);
    startPortal();
  }

  void startCoordinator(int port) {
    coord.reset();
    CoordinatorOptions o;
    o.stateDir = dir.path + "/coordinator";
    o.adminSecret = "s3cret";
    coord = std::make_unique<Coordinator>(o);
    ASSERT_FALSE(coord->start("127.0.0.1", port));
  }

  void startPortal(PortalOptions o = {}) {
    portal.reset();
    o.stateDir = dir.path + "/portal";
    // A caller's own admin secret is kept, otherwise "padmin" is used. The state directory,
    // coordinator URL, coordinator secret and clock are always overwritten.
    if (o.adminSecret.empty()) o.adminSecret = "padmin";
    o.coordinatorURL = coord->url() + "/";
    o.coordinatorSecret = "s3cret";
    o.clock = &clock;
    portal = std::make_unique<Portal>(o);
    ASSERT_FALSE(portal->start("127.0.0.1", 0));
  }

  std::string url(const std::string& path) { return portal->url() + path; }
  Answer admin(const std::string& path, const json::Writer& body) { return post(url(path), body, "padmin"); }

  // Creates a one-time device code for a site of the business with the given role.
  std::string code(const std::string& business, const std::string& site, const std::string& role) {
    Answer a = admin("/admin/api/businesses/" + business + "/codes", {{"siteName", site}, {"role", role}});
    EXPECT_EQ(a.status, 200) << a.text;
    return a.body.value("code", "");
  }
  Answer join(const std::string& business, const std::string& code) {
    return post(url("/api/agent/join"),
                {{"businessId", business}, {"code", code}, {"deviceName", "Mac"}, {"os", "darwin"}, {"version", "0.2.1"}});
  }
  // Each call creates a new site with a fresh code, returning the site number and the device
  // secret that heartbeats carry.
  Device joined(const std::string& business, const std::string& site, const std::string& role) {
    Answer a = join(business, code(business, site, role));
    EXPECT_EQ(a.status, 200) << a.text;
    return Device{a.body.value("siteId", int64_t{0}), a.body.value("agentSecret", "")};
  }
  Answer heartbeat(const Device& d, const std::string& ip, bool online = true, bool paused = false) {
    // Passing online false and paused true is how a device reports being switched off.
    return post(url("/api/agent/heartbeat"), {{"siteId", d.siteId},
                                              {"secret", d.secret},
                                              {"ip", ip},
                                              {"version", "0.2.1"},
                                              {"os", "darwin"},
                                              {"online", online},
                                              {"paused", paused}});
  }
  Answer leave(const Device& d) { return post(url("/api/agent/leave"), {{"secret", d.secret}, {"siteId", d.siteId}}); }

  // Most tests use the business ID ACME, which must exist before any codes are made.
  void createAcme() {
    Answer a = admin("/admin/api/businesses", {{"businessId", "ACME"}, {"name", "Acme Dental"}});
    ASSERT_EQ(a.status, 200) << a.text;
  }

  TempDir dir;
  FakeClock clock;
  std::unique_ptr<Coordinator> coord;
  std::unique_ptr<Portal> portal;
};

TEST_F(PortalTest, JoinGivesTheDeviceItsBusinessAndAWorkingKey) {
  createAcme();
  std::string c = code("ACME", "Head office", "server");
  Answer a = join("  acme ", toLower(c));  // Business ID without regard to case; the code as typed
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_NE(a.body.value("siteId", 0), 0);
  EXPECT_EQ(a.body.value("siteName", ""), "Head office");
  EXPECT_EQ(a.body.value("role", ""), "server");
  // The hostname comes from the site name, lowercased and with the space turned into a hyphen.
  EXPECT_EQ(a.body.value("hostname", ""), "head-office");
  EXPECT_EQ(a.body.value("businessId", ""), "ACME");
  EXPECT_EQ(a.body.value("businessName", ""), "Acme Dental");
  // loginServer is the coordinator's URL without the trailing slash the portal was given.
  EXPECT_EQ(a.body.value("loginServer", ""), coord->url());
  EXPECT_FALSE(a.body.value("agentSecret", "").empty());
  // A new business's config starts with port 3389, and the joining device is marked as itself in
  // the machine list.
  EXPECT_EQ(a.body["config"]["ports"], json::Value::parse("[3389]"));
  EXPECT_TRUE(a.body["config"]["machines"][0]["you"].get<bool>());

  // The key enrols a node at the coordination server, in the business's network.
  Answer r = post(coord->url() + "/privnet/v1/register",
                  {{"authKey", a.body["authKey"]}, {"publicKey", testKey(1)}, {"hostname", "head-office"}});
  ASSERT_EQ(r.status, 200) << r.text;
  Answer b = join("ACME", code("ACME", "Branch", "branch"));
  Answer rb = post(coord->url() + "/privnet/v1/register",
                   {{"authKey", b.body["authKey"]}, {"publicKey", testKey(2)}, {"hostname", "branch"}});
  Answer m = post(coord->url() + "/privnet/v1/map", {{"token", rb.body["token"]}, {"version", 0}});
  // Both keys enrolled in the same network, so the branch's map lists the head office as its one
  // peer.
  ASSERT_EQ(m.body["peers"].size(), 1u) << m.text;

  // Codes that do not let anyone in.
  std::string late = code("ACME", "Late branch", "branch");
  clock.advance(std::chrono::hours(24 * 8));
  struct Case {
    std::string business, code;
    int status;
    std::string error;
  } cases[] = {
      {"ACME", c, 409, "this device code was already used; ask for a new one"},
      {"ACME", "AAAA-AAAA", 403, "unknown Business ID or device code"},
      {"NOPE", c, 403, "unknown Business ID or device code"},
      {"ACME", late, 403, "this device code has expired; ask for a new one"},
      {"ACME", "", 400, "a Business ID and a device code are required"},
  };
  for (const Case& k : cases) {
    Answer bad = join(k.business, k.code);
    EXPECT_EQ(bad.status, k.status) << k.business << " " << k.code;
    EXPECT_EQ(bad.error(), k.error);
  }
  // A second site with the server role is refused with 409 while Head office holds it.
  EXPECT_EQ(admin("/admin/api/businesses/ACME/codes", {{"siteName", "Second"}, {"role", "server"}}).status, 409);
}

TEST_F(PortalTest, AnUnreachableCoordinatorDoesNotSpendTheCode) {
  createAcme();
  std::string c = code("ACME", "Branch", "branch");
  int port = 0;
  std::string host;
  // The port is kept so the coordinator can be started again where the portal expects it.
  ASSERT_FALSE(splitHostPort(coord->url().substr(7), host, port));
  coord->stop();
  Answer down = join("ACME", c);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.error(), "the business's private network can't be reached; try again later");
  startCoordinator(port);
  // The join that failed with 502 left the code unspent.
  EXPECT_EQ(join("ACME", c).status, 200);
}

TEST_F(PortalTest, HeartbeatsCarryTheBusinessAsItIsNow) {
  createAcme();
  Device server = joined("ACME", "Head office", "server");
  Device branch = joined("ACME", "Branch", "branch");

  Answer before = heartbeat(branch, "100.64.0.2");
  ASSERT_EQ(before.status, 200) << before.text;
  EXPECT_FALSE(before.body["left"].get<bool>());
  // Until the server has reported, the branch gets no server address and sees it as offline.
  EXPECT_EQ(before.body["config"]["serverAddress"], "");
  EXPECT_FALSE(before.body["config"]["serverOnline"].get<bool>());

  ASSERT_EQ(heartbeat(server, "100.64.0.1").status, 200);
  json::Value cfg = heartbeat(branch, "100.64.0.2").body["config"];
  EXPECT_EQ(cfg["serverAddress"], "100.64.0.1");
  EXPECT_EQ(cfg["serverName"], "Head office");
  EXPECT_TRUE(cfg["serverOnline"].get<bool>());
  ASSERT_EQ(cfg["machines"].size(), 2u);
  // The server comes first in the machine list. Each entry carries the last reported state and
  // whether it is the asking device.
  EXPECT_EQ(cfg["machines"][0], json::Value::parse(R"({"name":"Head office","role":"server","online":true,
      "ip":"100.64.0.1","os":"darwin","joined":true,"paused":false,"you":false})"));
  EXPECT_TRUE(cfg["machines"][1]["you"].get<bool>());

  Answer ports = admin("/admin/api/businesses/ACME/config", {{"ports", {3389, 445}}});
  ASSERT_EQ(ports.status, 200) << ports.text;
  EXPECT_EQ(heartbeat(branch, "100.64.0.2").body["config"]["ports"], json::Value::parse("[3389,445]"));
  // 70000 lies outside the 16-bit port range and is refused.
  EXPECT_EQ(admin("/admin/api/businesses/ACME/config", {{"ports", {70000}}}).status, 400);

  // A main server that stops reporting goes offline; its address stays known.
  clock.advance(91s);
  cfg = heartbeat(branch, "100.64.0.2").body["config"];
  EXPECT_FALSE(cfg["serverOnline"].get<bool>());
  EXPECT_EQ(cfg["serverAddress"], "100.64.0.1");
  // The server reports offline and paused, and the branch then sees it as paused.
  ASSERT_EQ(heartbeat(server, "", false, true).status, 200);  // switched off
  EXPECT_TRUE(heartbeat(branch, "100.64.0.2").body["config"]["machines"][0]["paused"].get<bool>());

  // A wrong secret for a known site answers 410, the same as a removed device.
  EXPECT_EQ(heartbeat(Device{branch.siteId, "wrong"}, "").status, 410);
}

TEST_F(PortalTest, RemovedOrLeftDevicesGet410) {
  createAcme();
  Device server = joined("ACME", "Head office", "server");
  Device branch = joined("ACME", "Branch", "branch");
  ASSERT_EQ(admin("/admin/api/sites/" + std::to_string(branch.siteId) + "/remove", json::Writer::object()).status, 200);
  Answer gone = heartbeat(branch, "100.64.0.2");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.error(), "this device is no longer part of the business");
  // The removed site drops out of the remaining device's machine list.
  EXPECT_EQ(heartbeat(server, "100.64.0.1").body["config"]["machines"].size(), 1u);

  Answer left = leave(server);
  EXPECT_EQ(left.status, 200);
  EXPECT_EQ(heartbeat(server, "").status, 410);
  EXPECT_EQ(leave(server).status, 410);
  // The site stays, so the business can bring a device back to it.
  Answer again = admin("/admin/api/businesses/ACME/codes", {{"siteId", server.siteId}});
  ASSERT_EQ(again.status, 200) << again.text;
  Answer rejoin = join("ACME", again.body.value("code", ""));
  EXPECT_EQ(rejoin.status, 200);
  // The returning device is given the same site number.
  EXPECT_EQ(rejoin.body.value("siteId", 0), server.siteId);
}

TEST_F(PortalTest, AnnouncesTheLatestApp) {
  Answer a = call("GET", url("/api/app/latest"));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.value("version", ""), "0.2.1");
  // Without a public URL, download links are built on the portal's own URL.
  EXPECT_TRUE(startsWith(a.body.value("mac", ""), portal->url() + "/")) << a.text;
  EXPECT_FALSE(a.body.value("windows", "").empty());

  PortalOptions o;
  o.appVersion = "0.3.0";
  o.publicURL = "https://portal.example/";
  startPortal(o);
  a = call("GET", url("/api/app/latest"));
  EXPECT_EQ(a.body.value("version", ""), "0.3.0");
  // With a public URL that ends in a slash, the link appends downloads/ and a file name carrying
  // the version.
  EXPECT_EQ(a.body.value("mac", ""), "https://portal.example/downloads/Tessaroute-0.3.0.dmg");
}

TEST_F(PortalTest, AdminInterfaceNeedsTheSecret) {
  EXPECT_EQ(call("GET", url("/admin/api/businesses")).status, 401);
  EXPECT_EQ(call("GET", url("/admin/api/businesses"), "", "padmin-not").status, 401);
  EXPECT_EQ(call("GET", url("/admin/api/businesses"), "", "padmin").status, 200);
  Answer page = call("GET", url("/admin"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.text.find("<html"), std::string::npos);
  // The admin page is served without the secret and must not contain it.
  EXPECT_EQ(page.text.find("padmin"), std::string::npos);
}

TEST_F(PortalTest, StateSurvivesARestart) {
  createAcme();
  std::string c = code("ACME", "Head office", "server");
  Answer j = join("ACME", c);
  Device server{j.body.value("siteId", int64_t{0}), j.body.value("agentSecret", "")};
  ASSERT_EQ(heartbeat(server, "100.64.0.1").status, 200);

  // Rebuilds the portal on the same state directory.
  startPortal();
  Answer hb = heartbeat(server, "100.64.0.1");
  ASSERT_EQ(hb.status, 200) << hb.text;
  EXPECT_EQ(hb.body["config"]["serverAddress"], "100.64.0.1");
  // The used code stays used across the restart.
  EXPECT_EQ(join("ACME", c).status, 409);
  EXPECT_NE(joined("ACME", "Branch", "branch").siteId, server.siteId);  // site numbers are never reused

  std::string file = dir.path + "/portal/portal.json";
  auto text = readFile(file);
  ASSERT_TRUE(text.ok());
  // Neither the device secret nor the code may appear in plain text, and only the owner may read
  // or write the file.
  EXPECT_EQ(text->find(server.secret), std::string::npos);
  EXPECT_EQ(text->find(c), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tr::testbed
