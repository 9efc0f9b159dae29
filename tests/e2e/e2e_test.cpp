// The whole system on loopback: a coordination server, a portal, and two
// agents (a main server and a branch) run as real programs. The branch's
// Remote Desktop forward must reach the main server's port through the
// private network, and the texts a person reads must come out right.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "common/fs.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/net.h"
#include "common/process.h"
#include "common/strings.h"
#include "tests/e2e/harness.h"

namespace tr::e2e {
namespace {

using namespace std::chrono_literals;

// Passed to the coordinator as its admin secret and to the portal as its coordinator secret, so
// the portal can make admin calls to the coordinator.
const char* kCoordSecret = "e2e-coordinator-secret";
// The portal's admin secret; admin() sends it as a bearer token on every /admin/api request.
const char* kPortalSecret = "e2e-portal-secret";

// An echo server standing in for the main server's Remote Desktop port.
class EchoServer {
 public:
  // When the listen fails, ln_ stays null and ok() is false, so the test can assert on it before
  // depending on the echo. A single thread accepts connections and gives each one a detached
  // thread of its own.
  explicit EchoServer(int port) {
    auto ln = listenTCP("127.0.0.1", port);
    if (!ln.ok()) return;
    ln_ = *ln;
    thread_ = std::thread([this] {
      for (;;) {
        auto c = ln_->accept();
        if (!c.ok()) return;
        // Each read chunk is written straight back until end of stream, a read error or a failed
        // write. The write side is then half-closed, so the client reads end of stream right after
        // the last echoed byte.
        std::thread([conn = *c] {
          char buf[16384];
          for (;;) {
            auto n = conn->read(buf, sizeof buf);
            if (!n.ok() || *n == 0) break;
            if (conn->write(buf, *n)) break;
          }
          (void)conn->closeWrite();
        }).detach();
      }
    });
  }
  // The accept loop ends only when accept fails, and closing the listener is what lets the join
  // return. Per-connection threads are detached and are not waited for.
  ~EchoServer() {
    if (ln_) ln_->close();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ln_ != nullptr; }

 private:
  std::shared_ptr<Listener> ln_;
  std::thread thread_;
};

// A main-server port p whose branch-side port p+10000 is free as well.
int freeServicePort() {
  // Candidates start at pid*7 and step by 131, reduced mod 25000, so p falls in 20000..44999 and
  // p+10000 stays below 55000. For example, pid 1000 on the first try gives 7000, so p=27000 and
  // the branch port is 37000. The probe only shows both ports were free at that moment. Returns 0
  // after 200 misses, and the test asserts on that.
  for (int tries = 0; tries < 200; ++tries) {
    int p = 20000 + (getpid() * 7 + tries * 131) % 25000;
    auto a = listenTCP("127.0.0.1", p);
    auto b = listenTCP("127.0.0.1", p + 10000);
    if (a.ok() && b.ok()) return p;
  }
  return 0;
}

struct Agent {
  std::string dir;
  std::string api;
  std::unique_ptr<Child> proc;

  // Giving both the `run` process and every CLI call the same directory and API address is what
  // makes the CLI talk to that particular agent.
  std::map<std::string, std::string> env() const { return {{"TESSAROUTE_DIR", dir}, {"TESSAROUTE_API", api}}; }
  // A command that cannot be run at all comes back with exit code -99 and its error text in err,
  // so callers that compare exit codes simply see a mismatch.
  CommandResult cli(std::vector<std::string> args) const {
    args.insert(args.begin(), AGENT_BIN);
    auto r = runCommand(Context::withTimeout(Context::background(), 90s), args, {.env = env()});
    return r.ok() ? *r : CommandResult{-99, "", r.error().message()};
  }
  // Any parse failure yields a default value, which firstMembership then treats as having no
  // membership.
  json::Value status() const {
    auto r = cli({"status", "--json"});
    auto v = json::parse(r.out);
    return v.ok() ? *v : json::Value();
  }
  // Joins as the desktop app does (the administrator command) when we are
  // root, else through the API with the token, as that command would.
  json::Value join(const std::string& portal, const std::string& business, const std::string& code,
                   const std::string& name) const {
    // Only the last line of the trimmed output is parsed, because the command may print other
    // lines before its JSON answer. When that line doesn't parse, the stdout and stderr go back
    // under "raw" so that a failing assertion's dump shows them.
    if (geteuid() == 0) {
      auto r = cli({"admin", "join", "--business", business, "--code", code, "--name", name, "--portal", portal});
      auto lines = split(trimSpace(r.out), '\n');
      auto v = json::parse(lines.empty() ? "" : lines.back());
      return v.ok() ? *v : json::Value{{"raw", r.out + r.err}};
    }
    // The token is read from the agent's own directory and trimmed of whitespace before it is sent
    // as a bearer header, together with the X-Tessaroute: 1 header.
    auto token = readFile(joinPath(dir, "admin.token"));
    json::Writer body;
    body["businessId"] = business;
    body["code"] = code;
    body["deviceName"] = name;
    body["portal"] = portal;
    auto r = httpDo(Context::background(),
                    HttpRequest{.method = "POST", .url = "http://" + api + "/api/join",
                                .headers = {{"X-Tessaroute", "1"}, {"Authorization", "Bearer " + trimSpace(*token)},
                                            {"Content-Type", "application/json"}},
                                .body = json::dump(body), .timeout = 60s});
    // A transport failure comes back as {"error": ...}, and a non-JSON body as an empty value.
    // Either way, value("ok", false) is false for the caller.
    if (!r.ok()) return json::Value{{"error", r.error().message()}};
    auto v = json::parse(r->body);
    return v.ok() ? *v : json::Value();
  }
};

// SetUp starts the coordinator and then the portal, each on a free port with its state under a
// fresh temp directory. Tests start the agents themselves. TearDown stops the agents first,
// expecting exit 0, then the portal and the coordinator, and keeps the files only on failure.
class System : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *makeTempDir("tr-e2e-");
    int cport = freePort(), pport = freePort();
    coordURL = "http://127.0.0.1:" + std::to_string(cport);
    portalURL = "http://127.0.0.1:" + std::to_string(pport);
    coord = std::make_unique<Child>(
        std::vector<std::string>{COORDINATOR_BIN, "--listen", "127.0.0.1:" + std::to_string(cport), "--state-dir",
                                 joinPath(root, "coordinator"), "--admin-secret", kCoordSecret},
        std::map<std::string, std::string>{}, joinPath(root, "coordinator.log"));
    portal = std::make_unique<Child>(
        std::vector<std::string>{PORTAL_BIN, "--listen", "127.0.0.1:" + std::to_string(pport), "--state-dir",
                                 joinPath(root, "portal"), "--coordinator", coordURL, "--coordinator-secret",
                                 kCoordSecret, "--admin-secret", kPortalSecret},
        std::map<std::string, std::string>{}, joinPath(root, "portal.log"));
    // A failed request yields a default HttpResponse, whose status is not 200, so polling
    // continues until the portal answers.
    ASSERT_TRUE(waitFor([&] { return admin("GET", "/admin/api/businesses", "").status == 200; }, 20s))
        << portal->log() << coord->log();
  }

  void TearDown() override {
    for (Agent* a : {&server, &branch})
      if (a->proc) EXPECT_EQ(a->proc->stop(), 0) << a->proc->log();
    portal.reset();
    coord.reset();
    if (!HasFailure()) (void)removeAll(root);
    else std::fprintf(stderr, "e2e files kept in %s\n", root.c_str());
  }

  HttpResponse admin(const std::string& method, const std::string& path, const std::string& body) {
    auto r = httpDo(Context::background(),
                    HttpRequest{.method = method, .url = portalURL + path,
                                .headers = {{"Authorization", std::string("Bearer ") + kPortalSecret},
                                            {"Content-Type", "application/json"}},
                                .body = body, .timeout = 10s});
    return r.ok() ? *r : HttpResponse{};
  }

  // The site and role are placed into the JSON body by string concatenation, always for business
  // "acme". The result is empty when the reply has no "code".
  std::string issueCode(const std::string& site, const std::string& role) {
    auto r = admin("POST", "/admin/api/businesses/acme/codes",
                   R"({"siteName":")" + site + R"(","role":")" + role + R"("})");
    auto v = json::parse(r.body);
    std::string code;
    if (v.ok()) (void)json::get(*v, "code", code);
    return code;
  }

  // The agent counts as ready once `status` exits 0, which means its API answers at a.api.
  void startAgent(Agent& a, const std::string& name) {
    a.dir = joinPath(root, name);
    a.api = "127.0.0.1:" + std::to_string(freePort());
    a.proc = std::make_unique<Child>(std::vector<std::string>{AGENT_BIN, "run"}, a.env(), joinPath(root, name + ".out"));
    ASSERT_TRUE(waitFor([&] { return a.cli({"status"}).exitCode == 0; }, 20s)) << a.proc->log();
  }

  // The first membership of a status answer (a copy), or null.
  static json::Value firstMembership(const json::Value& status) {
    // Element 0 is returned as a copy, or a null value when the list is missing or empty. Callers
    // check is_object or is_null.
    const json::Value* ms = json::member(status, "memberships");
    return ms && ms->is_array() && !ms->empty() ? (*ms)[0] : json::Value();
  }

  std::string root, coordURL, portalURL;
  std::unique_ptr<Child> coord, portal;
  Agent server, branch;
};

TEST_F(System, BranchReachesTheMainServerThroughThePrivateNetwork) {
  // The echo server takes port p, and the branch's forward is expected at p+10000, so both ports
  // were probed together.
  int rdp = freeServicePort();
  ASSERT_NE(rdp, 0);
  EchoServer echo(rdp);
  ASSERT_TRUE(echo.ok());
  ASSERT_EQ(admin("POST", "/admin/api/businesses", R"({"businessId":"acme","name":"Acme Dental"})").status, 200);
  ASSERT_EQ(admin("POST", "/admin/api/businesses/acme/config", "{\"ports\":[" + std::to_string(rdp) + "]}").status, 200);

  // The main server joins first and comes online.
  startAgent(server, "server");
  json::Value joined = server.join(portalURL, "acme", issueCode("Head office", "server"), "Office PC");
  ASSERT_TRUE(joined.value("ok", false)) << joined.dump() << server.proc->log();
  // The zero-time lastHeartbeat is treated as no heartbeat yet; online alone is not taken to be
  // enough.
  ASSERT_TRUE(waitFor(
      [&] {
        json::Value m = firstMembership(server.status());
        return m.is_object() && m["status"].value("phase", "") == "online" &&
               m["status"].value("lastHeartbeat", "") != "0001-01-01T00:00:00Z";
      },
      60s))
      << server.status().dump() << server.proc->log();

  // The branch joins; its forward leads to the echo server.
  startAgent(branch, "branch");
  joined = branch.join(portalURL, "acme", issueCode("Branch", "branch"), "Front desk Mac");
  ASSERT_TRUE(joined.value("ok", false)) << joined.dump() << branch.proc->log();
  std::string rdpAddress;
  ASSERT_TRUE(waitFor(
      [&] {
        // The branch is waited for until it is online and has both its Remote Desktop address and
        // the main server's address.
        json::Value m = firstMembership(branch.status());
        if (!m.is_object() || m["status"].value("phase", "") != "online") return false;
        rdpAddress = m.value("rdpAddress", "");
        return !rdpAddress.empty() && !m["config"].value("serverAddress", "").empty();
      },
      60s))
      << branch.status().dump() << branch.proc->log();
  // The Remote Desktop address names the 3389 forward whether or not it is
  // open; our port p is forwarded at p+10000 on the same loopback host.
  EXPECT_EQ(rdpAddress, "127.0.0.1:13389");
  // The branch-side forward for the echo port, on the same loopback host.
  std::string host = "127.0.0.1";
  int port = rdp + 10000;
  // 256 KiB of byte pattern i*31+7 (7, 38, 69, ...) spans many 16 KiB reads, so reordering or
  // dropped chunks would show up as a mismatch.
  std::string payload(256 * 1024, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + 7);
  std::string got;
  ASSERT_TRUE(waitFor(
      [&] {
        auto c = dialTCP(Context::withTimeout(Context::background(), 20s), host, port);
        if (!c.ok()) return false;
        // Writing runs on its own thread while this one reads, so neither side stalls on a full
        // buffer. closeWrite lets the echo server see end of stream and half-close back, which
        // ends the read loop.
        std::thread writer([&] {
          (void)(*c)->write(payload);
          (void)(*c)->closeWrite();
        });
        // got is cleared on each attempt, so bytes from an earlier, partial attempt don't count.
        got.clear();
        char buf[16384];
        for (;;) {
          auto n = (*c)->read(buf, sizeof buf);
          if (!n.ok() || *n == 0) break;
          got.append(buf, *n);
        }
        writer.join();
        return got == payload;
      },
      30s))
      << "echoed " << got.size() << " of " << payload.size() << " bytes\n" << branch.proc->log();

  // What a person reads from `status`.
  json::Value st = branch.status();
  json::Value m = firstMembership(st);
  ASSERT_TRUE(m.is_object());
  // The variable parts are taken from `status --json`, so this checks only the labels and layout,
  // including the space after "online".
  std::string want = strprintf(
      "Tessaroute %s on %s\n\nAcme Dental (acme)\n  this device: Branch, branch\n  status:      online \n"
      "  address:     %s\n  main server: %s %s, Remote Desktop at %s\n",
      st.value("version", "").c_str(), st.value("deviceName", "").c_str(), m["status"].value("ip", "").c_str(),
      m["config"].value("serverName", "").c_str(), m["config"].value("serverAddress", "").c_str(), rdpAddress.c_str());
  auto text = branch.cli({"status"});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(diffLines(want, text.out), "") << text.out;
  // The membership's private-network address is expected in the 100.x.x.x range.
  EXPECT_TRUE(std::regex_search(text.out, std::regex(R"(address:     100\.\d+\.\d+\.\d+)"))) << text.out;

  // Leaving forgets the membership, its node directory and its forward.
  std::string id = m.value("id", "");
  // Leaving uses the administrator command, so the leave checks run only as root.
  if (geteuid() == 0) {
    auto r = branch.cli({"admin", "leave", "--id", id});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(endsWith(trimSpace(r.out), R"({"ok":true})")) << r.out;
  }
  if (geteuid() == 0) {
    EXPECT_TRUE(firstMembership(branch.status()).is_null());
    EXPECT_FALSE(pathExists(joinPath(branch.dir, "nodes/" + id)));
    // Once the forward is removed, connecting to its port must fail within 2 seconds.
    EXPECT_FALSE(dialTCP(Context::withTimeout(Context::background(), 2s), host, port).ok());
    EXPECT_NE(branch.cli({"status"}).out.find("\nNot part of any business yet.\n"), std::string::npos);
  }
}

TEST_F(System, StatusWithoutServiceAndUnknownCommands) {
  // This agent has no running process, so its CLI finds no service and exits 1.
  Agent nobody{joinPath(root, "none"), "127.0.0.1:" + std::to_string(freePort()), nullptr};
  auto r = nobody.cli({"status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Tessaroute: the Tessaroute service isn't running\n");
  // Commands are case-sensitive: "Status" is unknown and exits 2, with the list of valid commands.
  r = nobody.cli({"Status"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "unknown command \"Status\" (install, uninstall, status, admin, run, version)\n");
}

// The harness must be able to fail: a wrong expectation is reported.
TEST(Harness, ReportsADifference) {
  // diffLines gives an empty string when the texts are equal. Otherwise it reports the first
  // differing line, numbered from 1, and shows "<end>" for the side that ran out.
  EXPECT_EQ(diffLines("a\nb\n", "a\nb\n"), "");
  EXPECT_EQ(diffLines("a\nb\n", "a\nc\n"), "line 2: want \"b\", got \"c\"");
  EXPECT_EQ(diffLines("a\n", "a\nextra\n"), "line 2: want \"<end>\", got \"extra\"");
}

}  // namespace
}  // namespace tr::e2e
