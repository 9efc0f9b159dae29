// The status snapshot: one view per membership, sorted by joining time, with
// each branch's local addresses, copies that share nothing, and its JSON form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/agent/test_rig.h"

namespace tr::agent {
namespace {

using namespace std::chrono_literals;

// Starts the engine and stops it again: memberships without runners.
Engine& stopped(EngineRig& rig) {
  // Stop leaves the memberships loaded but without runners, so their status keeps the stopped
  // defaults.
  Engine& e = rig.start();
  e.Stop();
  return e;
}

// Views are ordered by JoinedAt, and equal times keep the order stored in the file: early, then
// late, then mid.
TEST(Snapshot, ViewsAreSortedAndCarryLocalAddresses) {
  EngineRig rig;
  Membership late = rig.member("late", 1), early = rig.member("early", 2, "server"), mid = rig.member("mid", 3);
  late.JoinedAt = Time::fromUnix(1700000300);
  early.JoinedAt = Time::fromUnix(1700000100);
  mid.JoinedAt = Time::fromUnix(1700000300);  // same moment as late: stored order decides
  late.Slot = 0;
  early.Slot = 1;
  mid.Slot = 2;
  rig.writeState({late, early, mid});
  Engine& e = stopped(rig);

  auto views = e.Snapshot();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].ID, early.ID);
  EXPECT_EQ(views[1].ID, late.ID);
  EXPECT_EQ(views[2].ID, mid.ID);

  // A branch's local host is 127.0.0.(slot+1): late in slot 0 gets .1 and mid in slot 2 gets .3,
  // each with RDP port 13389.
  EXPECT_EQ(views[1].LocalHost, "127.0.0.1");
  EXPECT_EQ(views[1].RDPAddress, "127.0.0.1:13389");
  EXPECT_EQ(views[2].LocalHost, "127.0.0.3");
  EXPECT_EQ(views[2].RDPAddress, "127.0.0.3:13389");
  EXPECT_EQ(views[0].LocalHost, "");  // a main server has no local forwards
  EXPECT_EQ(views[0].RDPAddress, "");

  for (const auto& v : views) {
    // Without a runner each status reads phase "starting" with message "Stopped" and a zero
    // heartbeat time.
    EXPECT_EQ(v.status.Phase, "starting");
    EXPECT_EQ(v.status.Message, "Stopped");
    EXPECT_FALSE(v.status.SetupRunning);
    EXPECT_TRUE(v.status.LastHeartbeat.isZero());
  }
  EXPECT_EQ(views[1].PortalURL, rig.portal.url());
  EXPECT_EQ(views[1].SiteName, "Site 1");
  EXPECT_EQ(views[1].JoinedAt, late.JoinedAt);
}

TEST(Snapshot, ViewsAreCopiesWithoutBackupPaths) {
  EngineRig rig;
  Membership m = rig.member("acme", 1);
  m.config.Ports = List<int64_t>({3389});
  m.config.BackupPaths = List<std::string>({"C:\\Data"});
  m.config.ServerAddress = "100.64.0.1";
  m.config.Machines = List<Machine>({Machine{"Main", "server", true, "100.64.0.1", "windows", true, false, false}});
  rig.writeState({m});
  Engine& e = stopped(rig);
  rig.net.hangStart(true);  // the runner waits for its node, so only this test sets its status
  // launch starts a runner for this one membership, so setStatus has a runner to write to.
  e.launch(m.ID);
  e.setStatus(e.runnerFor(m.ID), [](Status& s) {
    s.Forwards = List<Forward>({Forward{"127.0.0.2:13389", "100.64.0.1:3389"}});
    s.Checks = List<Check>({Check{"Setup", true, ""}});
  });

  auto views = e.Snapshot();
  ASSERT_EQ(views.size(), 1u);
  MemberView& v = views[0];
  // Views leave backup paths out, as null, although the stored membership keeps them, as the last
  // check shows.
  EXPECT_TRUE(v.config.BackupPaths.isNull());
  EXPECT_EQ(v.config.Ports, List<int64_t>({3389}));
  EXPECT_EQ(v.config.Machines.size(), 1u);

  // Changing the returned view's lists must not reach the engine: the next snapshot still shows
  // the original values.
  v.config.Ports[0] = 1;
  v.config.Machines[0].Name = "changed";
  v.status.Forwards[0].Listen = "changed";
  v.status.Checks.clear();
  auto again = e.Snapshot();
  EXPECT_EQ(again[0].config.Ports[0], 3389);
  EXPECT_EQ(again[0].config.Machines[0].Name, "Main");
  EXPECT_EQ(again[0].status.Forwards[0].Listen, "127.0.0.2:13389");
  EXPECT_EQ(again[0].status.Checks.size(), 1u);
  EXPECT_EQ(rig.engine->membership(m.ID)->config.BackupPaths, List<std::string>({"C:\\Data"}));
}

// With no memberships the local API writes an empty array, unlike the state file, which writes
// null.
TEST(Snapshot, NoMembershipsIsAnEmptyList) {
  statusResponse r;
  r.Version = "0.2.1";
  r.DeviceName = "Front <desk>";
  r.DefaultPortal = "https://portal.example";
  EXPECT_EQ(json::dump(toJSON(r)),
            R"({"version":"0.2.1","os":"macOS","deviceName":"Front \u003cdesk\u003e",)"
            R"("defaultPortal":"https://portal.example","memberships":[]})");
}

TEST(Snapshot, JSONFormOfAView) {
  // The process zone is set to +05:30 so that local and UTC forms differ.
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30 all year
  tzset();
  MemberView v;
  v.ID = "acme-1";
  v.BusinessID = "Acme";
  v.BusinessName = "Acme & Co";
  v.SiteName = "Front";
  v.Role = "branch";
  v.Hostname = "acme-front";
  v.PortalURL = "https://p.example";
  // 120000000 ns comes out as ".12" with trailing zeros dropped, and in UTC even though the value
  // was made local.
  v.JoinedAt = Time::fromUnix(1767225600, 120000000).local();  // written in UTC whatever it holds
  // A filled but empty list is written as null, and backup paths are written as null even when
  // filled.
  v.config.Ports = List<int64_t>(std::vector<int64_t>{});      // empty lists go out as null
  v.config.BackupPaths = List<std::string>({"C:\\Data"});      // never goes out
  v.LocalHost = "127.0.0.1";
  v.RDPAddress = "127.0.0.1:13389";
  v.status.Phase = "online";
  v.status.IP = "100.64.0.7";
  // A probe result of false is written because it is set; unset, the field is left out.
  v.status.ServerReachable = false;
  // The unix time 1767225630 is written in the process zone: 00:00:30 UTC shows as 05:30:30+05:30.
  v.status.LastHeartbeat = Time::fromUnix(1767225630);
  v.status.Forwards = List<Forward>(std::vector<Forward>{});  // left out when empty
  EXPECT_EQ(json::dump(toJSON(v)),
            R"({"id":"acme-1","businessId":"Acme","businessName":"Acme \u0026 Co","siteName":"Front","role":"branch",)"
            R"("hostname":"acme-front","portalUrl":"https://p.example","joinedAt":"2026-01-01T00:00:00.12Z",)"
            R"("config":{"ports":null,"backupPaths":null,"serverAddress":"","serverName":"","serverOnline":false,"machines":null},)"
            R"("localHost":"127.0.0.1","rdpAddress":"127.0.0.1:13389","paused":false,)"
            R"("status":{"phase":"online","ip":"100.64.0.7","serverReachable":false,)"
            R"("lastHeartbeat":"2026-01-01T05:30:30+05:30","setupRunning":false}})");

  // A stopped main server: no local addresses, no probe result, the zero time.
  MemberView s;
  s.Role = "server";
  s.status.Phase = "starting";
  s.status.Message = "Stopped";
  s.status.Checks = List<Check>({Check{"Setup", false, "a main server must be a Windows PC"}});
  std::string text = json::dump(toJSON(s));
  EXPECT_EQ(text.find("localHost"), std::string::npos);
  EXPECT_EQ(text.find("rdpAddress"), std::string::npos);
  EXPECT_EQ(text.find("serverReachable"), std::string::npos);
  // A zero time is written as year 1 in UTC, and a check's keys come out in name, ok, info order.
  EXPECT_NE(text.find(R"("status":{"phase":"starting","message":"Stopped","lastHeartbeat":"0001-01-01T00:00:00Z",)"
                      R"("checks":[{"name":"Setup","ok":false,"info":"a main server must be a Windows PC"}],)"
                      R"("setupRunning":false})"),
            std::string::npos)
      << text;

  // What the local API writes reads back the same.
  statusResponse r;
  r.Memberships = List<MemberView>({v, s});
  // Writing, parsing and reading back must keep the times, a false probe result and the checks.
  // fromJSON reports failure with a true result.
  auto parsed = json::parse(json::dump(toJSON(r)));
  ASSERT_TRUE(parsed.ok());
  statusResponse back;
  ASSERT_FALSE(fromJSON(*parsed, back));
  ASSERT_EQ(back.Memberships.size(), 2u);
  EXPECT_EQ(back.Memberships[0].status.LastHeartbeat, v.status.LastHeartbeat);
  EXPECT_EQ(back.Memberships[0].status.ServerReachable, std::optional<bool>(false));
  EXPECT_EQ(back.Memberships[1].status.Checks, s.status.Checks);
  // Writing the read-back response again must give the very same text.
  EXPECT_EQ(json::dump(toJSON(back)), json::dump(toJSON(r)));
}

}  // namespace
}  // namespace tr::agent
