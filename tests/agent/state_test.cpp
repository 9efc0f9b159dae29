// The state file: its exact form, the lenient reader, the conversion of the
// older single-business file, and the id and slot rules.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "agent/state.h"
#include "common/fs.h"

namespace tr::agent {
namespace {

// root is created per test and removed on destruction. dir is left uncreated so tests can see what
// Load and Save create.
struct TempDir {
  std::string root;
  std::string dir;  // the agent directory, not created
  TempDir() {
    auto d = makeTempDir("state-test");
    EXPECT_TRUE(d.ok());
    root = *d;
    dir = joinPath(root, "agent");
  }
  ~TempDir() { (void)removeAll(root); }
  std::string file() const { return joinPath(dir, "state.json"); }
  void write(const std::string& text) {
    ASSERT_FALSE(mkdirAll(dir, 0700));
    ASSERT_FALSE(writeFileAtomic(file(), text, 0600));
  }
  // A file that cannot be read shows as "<missing>", so a comparison fails visibly instead of
  // throwing.
  std::string read() const {
    auto t = readFile(file());
    return t.ok() ? *t : "<missing>";
  }
};

// Only the permission bits are kept; -1 means stat failed.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// ID, a non-zero site and a login server are the three fields valid() needs, as the slot test
// checks.
Membership complete(const std::string& business, int64_t site) {
  Membership m;
  m.BusinessID = business;
  m.SiteID = site;
  m.ID = membershipID(business, site);
  m.LoginServer = "https://login.example";
  return m;
}

TEST(State, SaveWritesTheExactFormPrivately) {
  TempDir t;
  Membership m;
  m.ID = "acme-42";
  m.Slot = 1;
  m.PortalURL = "https://portal.example";
  m.BusinessID = "Acme";
  m.BusinessName = "Acme <Dental> & Co";
  m.SiteID = 42;
  m.SiteName = "Front desk";
  m.Role = "branch";
  m.Hostname = "acme-front";
  m.AgentSecret = "s3cret";
  m.LoginServer = "https://login.example";
  m.config.Ports = List<int64_t>({3389, 445});
  m.config.BackupPaths = List<std::string>(std::vector<std::string>{});
  m.config.ServerAddress = "100.64.0.1";
  m.config.Machines = List<Machine>({Machine{"Server", "server", true, "100.64.0.1", "windows", true, false, false}});
  m.JoinedAt = Time::fromUnix(1767225600, 500000000);
  State st;
  st.Memberships.push_back(m);
  stateStore store(t.dir);
  // Save reports failure with a true result; it also sets the caller's Version to 2.
  ASSERT_FALSE(store.Save(st));
  EXPECT_EQ(st.Version, 2);

  // Two-space indents, keys in field order, HTML characters escaped, an empty list as [], and ".5"
  // for half a second.
  const char* want = R"({
  "version": 2,
  "memberships": [
    {
      "id": "acme-42",
      "slot": 1,
      "portalUrl": "https://portal.example",
      "businessId": "Acme",
      "businessName": "Acme \u003cDental\u003e \u0026 Co",
      "siteId": 42,
      "siteName": "Front desk",
      "role": "branch",
      "hostname": "acme-front",
      "agentSecret": "s3cret",
      "loginServer": "https://login.example",
      "config": {
        "ports": [
          3389,
          445
        ],
        "backupPaths": [],
        "serverAddress": "100.64.0.1",
        "serverName": "",
        "serverOnline": false,
        "machines": [
          {
            "name": "Server",
            "role": "server",
            "online": true,
            "ip": "100.64.0.1",
            "os": "windows",
            "joined": true,
            "paused": false,
            "you": false
          }
        ]
      },
      "joinedAt": "2026-01-01T00:00:00.5Z"
    }
  ]
})";
  EXPECT_EQ(t.read(), want);  // no "authKey", no "paused", no final newline
  EXPECT_EQ(modeOf(t.file()), 0600);
  EXPECT_EQ(modeOf(t.dir), 0700);
  // No temporary file is left beside the state file after the save.
  EXPECT_FALSE(pathExists(t.file() + ".tmp"));

  // A key and a switched-off flag are written when set; they round-trip.
  st.Memberships[0].AuthKey = "tskey-1";
  st.Memberships[0].Paused = true;
  ASSERT_FALSE(store.Save(st));
  // authKey is written just before config, and paused is the membership's last key.
  EXPECT_NE(t.read().find("\"authKey\": \"tskey-1\",\n      \"config\""), std::string::npos);
  EXPECT_NE(t.read().find("\"paused\": true\n"), std::string::npos);
  auto back = store.Load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->Memberships.size(), 1u);
  const Membership& r = back->Memberships[0];
  EXPECT_EQ(r.AuthKey, "tskey-1");
  EXPECT_TRUE(r.Paused);
  EXPECT_EQ(r.BusinessName, m.BusinessName);
  EXPECT_TRUE(r.config == st.Memberships[0].config);
  EXPECT_EQ(r.JoinedAt, m.JoinedAt);
}

TEST(State, EmptyStateWritesNullMemberships) {
  TempDir t;
  State st;
  stateStore store(t.dir);
  ASSERT_FALSE(store.Save(st));
  // An empty list of memberships is written as null.
  EXPECT_EQ(t.read(), "{\n  \"version\": 2,\n  \"memberships\": null\n}");
}

TEST(State, LoadWithoutFileGivesEmptyStateAndWritesNothing) {
  TempDir t;
  stateStore store(t.dir);
  auto st = store.Load();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Version, 2);
  EXPECT_TRUE(st->Memberships.empty());
  // A missing file is not an error, and reading it must not create the agent folder.
  EXPECT_FALSE(pathExists(t.dir));
}

TEST(State, LoadDropsIncompleteMembershipsButLeavesTheFile) {
  TempDir t;
  // Keys match regardless of case, unknown keys are ignored and a null paused is accepted. Entries
  // failing valid() are dropped: an empty login server, null, an empty ID and site 0. That leaves
  // a-1 and d-5.
  const std::string text = R"({"Version": 2, "memberships": [
    {"id": "a-1", "siteId": 1, "loginServer": "https://l", "Unknown": [1, 2]},
    {"id": "b-2", "siteId": 2, "loginServer": ""},
    null,
    {"id": "", "siteId": 3, "loginServer": "https://l"},
    {"id": "c-4", "siteId": 0, "loginServer": "https://l"},
    {"ID": "d-5", "SITEID": 5, "LoginServer": "https://l", "paused": null}
  ]})";
  t.write(text);
  stateStore store(t.dir);
  auto st = store.Load();
  ASSERT_TRUE(st.ok()) << st.error().message();
  ASSERT_EQ(st->Memberships.size(), 2u);
  EXPECT_EQ(st->Memberships[0].ID, "a-1");
  EXPECT_EQ(st->Memberships[1].ID, "d-5");
  // Dropping entries on read does not rewrite the file.
  EXPECT_EQ(t.read(), text);
}

TEST(State, UnreadableFilesFailAndStayUntouched) {
  // Each must fail to load. The cases cover empty or truncated text, a top level that is not an
  // object, and wrong types for version, memberships, siteId, ports and loginServer.
  const std::vector<std::string> bad = {
      "", "   ", "{", "[1]", "\"text\"", R"({"version": "2"})", R"({"version": 2, "memberships": {}})",
      R"({"version": 2, "memberships": [{"id": "a-1", "siteId": "1"}]})",
      R"({"version": 2, "memberships": [{"id": "a-1", "config": {"ports": ["3389"]}}]})",
      R"({"siteId": 1, "loginServer": 5})",
  };
  for (const auto& text : bad) {
    TempDir t;
    t.write(text);
    stateStore store(t.dir);
    auto st = store.Load();
    EXPECT_FALSE(st.ok()) << text;
    EXPECT_EQ(t.read(), text);
  }
  TempDir t;
  t.write("");
  EXPECT_EQ(stateStore(t.dir).Load().error().message(), "unexpected end of JSON input");
}

TEST(State, LegacyFileIsConvertedAndItsNodeMoved) {
  TempDir t;
  // With no version or memberships key the file is read as one legacy record. Its id and slot are
  // ignored: the ID is rebuilt from business and site as "acme-42" and the slot becomes 0. The key
  // is kept.
  t.write(R"({"id": "ignored", "slot": 9, "siteId": 42, "loginServer": "https://login.example",
              "businessId": "Acme", "agentSecret": "s", "authKey": "k", "portalUrl": "https://p"})");
  ASSERT_FALSE(mkdirAll(joinPath(t.dir, "node"), 0700));
  ASSERT_FALSE(writeFileAtomic(joinPath(t.dir, "node/identity"), "id", 0600));
  stateStore store(t.dir);
  auto st = store.Load();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->Version, 2);
  ASSERT_EQ(st->Memberships.size(), 1u);
  EXPECT_EQ(st->Memberships[0].ID, "acme-42");
  EXPECT_EQ(st->Memberships[0].Slot, 0);
  EXPECT_EQ(st->Memberships[0].AuthKey, "k");
  // The legacy node folder "node" moves to nodes/acme-42, and "nodes" is created with mode 0700.
  EXPECT_TRUE(pathExists(joinPath(nodeDir(t.dir, "acme-42"), "identity")));
  EXPECT_FALSE(pathExists(joinPath(t.dir, "node")));
  EXPECT_EQ(modeOf(joinPath(t.dir, "nodes")), 0700);

  std::string saved = t.read();
  EXPECT_EQ(saved.rfind("{\n  \"version\": 2,\n  \"memberships\": [\n    {\n      \"id\": \"acme-42\",\n      \"slot\": 0,", 0), 0u)
      << saved;
  EXPECT_EQ(modeOf(t.file()), 0600);
  // Read again, the file is in the current form and unchanged by reading.
  auto again = store.Load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Memberships.size(), 1u);
  EXPECT_EQ(t.read(), saved);
}

TEST(State, LegacyFileWithoutSiteOrIncompleteBecomesEmpty) {
  // The three cases are: no site, site 0 with version 0, and no login server. Each yields an empty
  // state written in the current form while the old node folder is left in place.
  for (const std::string text : {R"({"businessId": "Acme", "loginServer": "https://l"})",
                                 R"({"version": 0, "siteId": 0, "loginServer": "https://l"})",
                                 R"({"siteId": 7, "businessId": "Acme"})"}) {
    TempDir t;
    t.write(text);
    ASSERT_FALSE(mkdirAll(joinPath(t.dir, "node"), 0700));
    auto st = stateStore(t.dir).Load();
    ASSERT_TRUE(st.ok()) << text;
    EXPECT_TRUE(st->Memberships.empty());
    EXPECT_EQ(t.read(), "{\n  \"version\": 2,\n  \"memberships\": null\n}");
    EXPECT_TRUE(pathExists(joinPath(t.dir, "node"))) << "an incomplete legacy record keeps its node";
  }
}

// A writer killed at any moment of a save leaves the old file or the new
// one, whole: never a torn or empty file.
TEST(State, KilledWriterNeverTearsTheFile) {
  TempDir t;
  // Each state holds 40 memberships with 2000-character names, so a save writes enough for a kill
  // to land inside it.
  auto stateOf = [](int n) {
    State st;
    for (int i = 0; i < 40; ++i) {
      Membership m = complete("business-" + std::to_string(n), i + 1);
      m.BusinessName = std::string(2000, static_cast<char>('a' + n));
      st.Memberships.push_back(m);
    }
    return st;
  };
  const State states[2] = {stateOf(0), stateOf(1)};
  // A fixed seed makes the kill delays repeat from run to run.
  std::mt19937 rng(7);
  for (int round = 0; round < 15; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child alternates saving the two states and writes one byte to the pipe after each save.
    // Any failure exits with status 1, which the parent catches as not killed by a signal.
    if (pid == 0) {
      ::close(fds[0]);
      stateStore store(t.dir);
      for (int i = 0;; ++i) {
        State st = states[i % 2];
        if (store.Save(st)) ::_exit(1);
        if (::write(fds[1], "s", 1) != 1) ::_exit(1);
      }
    }
    ::close(fds[1]);
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);  // at least one save is complete
    // The kill lands at a random point up to 3 ms after the first complete save.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";

    auto st = stateStore(t.dir).Load();
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_EQ(st->Memberships.size(), 40u);
    // All 40 names must use the same letter, proving the file holds one whole state and not a mix
    // of both.
    char letter = st->Memberships[0].BusinessName[0];
    for (const auto& m : st->Memberships) EXPECT_EQ(m.BusinessName, std::string(2000, letter));
  }
}

// The business is lowercased. Every code point other than a-z and 0-9 becomes one "-", and so does
// each invalid byte. Then "-" and the site number follow, minus sign included, and an empty
// business becomes "business".
TEST(State, MembershipIDMapsEachCodePoint) {
  struct {
    std::string business;
    int64_t site;
    std::string want;
  } cases[] = {
      {"Acme Dental", 42, "acme-dental-42"},
      {"", 7, "business-7"},
      {"Caf\xc3\xa9_B.Co", 1, "caf--b-co-1"},        // é is one code point
      {"\xe2\x82\xac", 2, "--2"},                  // € as one "-", then the separator
      {"a\xff" "b", 3, "a-b-3"},                    // a stray byte counts once
      {"\xc0\xaf", 4, "---4"},                      // an overlong form is two bad bytes
      {"  x--Y  ", -5, "--x--y----5"},              // nothing trimmed or collapsed
      {"\xf0\x9f\x98\x80", 6, "--6"},               // a four-byte emoji
  };
  for (const auto& c : cases) EXPECT_EQ(membershipID(c.business, c.site), c.want) << c.business;
}

TEST(State, FreeSlotFindAndValid) {
  State st;
  // freeSlot gives the lowest unused slot: 0 when empty, and 2 when slots 0, 1 and 3 are taken.
  EXPECT_EQ(st.freeSlot(), 0);
  for (int64_t slot : {0, 1, 3}) {
    Membership m = complete("b", slot + 1);
    m.Slot = slot;
    st.Memberships.push_back(m);
  }
  EXPECT_EQ(st.freeSlot(), 2);
  ASSERT_NE(st.find("b-2"), nullptr);
  EXPECT_EQ(st.find("b-2")->Slot, 1);
  // find compares IDs exactly, so "B-2" finds nothing.
  EXPECT_EQ(st.find("B-2"), nullptr);  // exact, case and all

  Membership m = complete("x", 1);
  EXPECT_TRUE(m.valid());
  Membership noSite = m, noLogin = m, noID = m;
  noSite.SiteID = 0;
  noLogin.LoginServer.clear();
  noID.ID.clear();
  EXPECT_FALSE(noSite.valid());
  EXPECT_FALSE(noLogin.valid());
  EXPECT_FALSE(noID.valid());
  EXPECT_EQ(nodeDir("/a/agent", "x-1"), "/a/agent/nodes/x-1");
}

TEST(State, ConfigEqualityTellsAbsentFromEmpty) {
  Config a, b;
  EXPECT_TRUE(a == b);
  // markFilled turns an absent list into a present but empty one, which compares unequal to
  // absent.
  b.Ports.markFilled();
  EXPECT_FALSE(a == b);
  a.Ports = List<int64_t>({3389});
  b.Ports = List<int64_t>({3389});
  EXPECT_TRUE(a == b);
  b.Machines = List<Machine>({Machine{}});
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace tr::agent
