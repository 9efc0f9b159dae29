/*
 * Runs the whole system as real programs for end-to-end tests. A Testbed starts a coordinator and
 * a portal on ports picked at construction and drives the portal's admin API to create businesses
 * and issue device codes. An AgentProcess keeps its directory and API address across restarts and
 * talks to the agent's local HTTP API. It reads an admin token from the agent's directory for
 * privileged calls. EchoServer stands in for a service port, freeServicePort picks ports for it
 * and its forward, and processUse reads thread, descriptor and memory counts from /proc for leak
 * checks.
 */
#include "tests/e2e/system.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "common/fs.h"
#include "common/strings.h"

namespace tr::e2e {

using namespace std::chrono_literals;

namespace {
const char* kCoordSecret = "e2e-coordinator-secret";
const char* kPortalSecret = "e2e-portal-secret";
}  // namespace

Testbed::Testbed(std::string root) : root_(std::move(root)) {
  // Both ports are chosen before either program starts, so the portal's command line can name the
  // coordinator's URL.
  int cport = freePort(), pport = freePort();
  coordURL_ = "http://127.0.0.1:" + std::to_string(cport);
  portalURL_ = "http://127.0.0.1:" + std::to_string(pport);
  coord_ = std::make_unique<Child>(
      std::vector<std::string>{COORDINATOR_BIN, "--listen", "127.0.0.1:" + std::to_string(cport), "--state-dir",
                               joinPath(root_, "coordinator"), "--admin-secret", kCoordSecret},
      std::map<std::string, std::string>{}, joinPath(root_, "coordinator.log"));
  portal_ = std::make_unique<Child>(
      std::vector<std::string>{PORTAL_BIN, "--listen", "127.0.0.1:" + std::to_string(pport), "--state-dir",
                               joinPath(root_, "portal"), "--coordinator", coordURL_, "--coordinator-secret",
                               kCoordSecret, "--admin-secret", kPortalSecret},
      std::map<std::string, std::string>{}, joinPath(root_, "portal.log"));
}

// The portal goes first, before the coordinator it was started against. Each Child destructor
// sends SIGTERM and waits up to 2 s.
Testbed::~Testbed() {
  portal_.reset();
  coord_.reset();
}

std::string Testbed::ready() {
  // A 200 from the portal's admin API counts as both programs being up. Polling goes on for up to
  // 30 s, and on timeout the answer carries both logs.
  if (waitFor([&] { return admin("GET", "/admin/api/businesses").status == 200; }, 30s)) return "";
  return "the testbed did not come up\n" + logs();
}

HttpResponse Testbed::admin(const std::string& method, const std::string& path, const std::string& body) {
  auto r = httpDo(Context::background(),
                  HttpRequest{.method = method, .url = portalURL_ + path,
                              .headers = {{"Authorization", std::string("Bearer ") + kPortalSecret},
                                          {"Content-Type", "application/json"}},
                              .body = body, .timeout = 20s});
  // Transport errors collapse into a default-constructed HttpResponse, and their message is lost,
  // so callers judge only by status and body.
  return r.ok() ? *r : HttpResponse{};
}

Error Testbed::createBusiness(const std::string& id, const std::string& name, const std::vector<int>& ports) {
  json::Writer b;
  b["businessId"] = id;
  b["name"] = name;
  // Two admin calls in order: create the business, then set its forwarded ports. The first answer
  // that is not 200 stops here and is reported with its status and body.
  if (auto r = admin("POST", "/admin/api/businesses", json::dump(b)); r.status != 200)
    return errorf("creating the business: %d %s", r.status, r.body.c_str());
  json::Writer c;
  c["ports"] = ports;
  if (auto r = admin("POST", "/admin/api/businesses/" + id + "/config", json::dump(c)); r.status != 200)
    return errorf("setting the ports: %d %s", r.status, r.body.c_str());
  return Error();
}

std::string Testbed::issueCode(const std::string& business, const std::string& site, const std::string& role) {
  json::Writer b;
  b["siteName"] = site;
  b["role"] = role;
  auto r = admin("POST", "/admin/api/businesses/" + business + "/codes", json::dump(b));
  auto v = json::parse(r.body);
  std::string code;
  // When the body does not parse, code stays empty, and the join that uses it then fails.
  if (v.ok()) (void)json::get(*v, "code", code);
  return code;
}

std::string Testbed::logs() const {
  return "--- coordinator\n" + coord_->log() + "--- portal\n" + portal_->log();
}

AgentProcess::AgentProcess(std::string root, std::string name)
    : root_(std::move(root)), name_(std::move(name)), dir_(joinPath(root_, name_)),
      api_("127.0.0.1:" + std::to_string(freePort())) {}

AgentProcess::~AgentProcess() { kill(); }

bool AgentProcess::start(std::chrono::milliseconds limit) {
  ++starts_;
  // Each start replaces proc_. The environment points the agent at its own directory and API
  // address, and its output is appended to name.out under root across restarts.
  proc_ = std::make_unique<Child>(std::vector<std::string>{AGENT_BIN, "run"},
                                  std::map<std::string, std::string>{{"TESSAROUTE_DIR", dir_}, {"TESSAROUTE_API", api_}},
                                  joinPath(root_, name_ + ".out"));
  // Ready means the process is still alive and /api/status returns parseable JSON. An agent that
  // exits keeps this false until the limit passes.
  return waitFor([&] { return proc_->running() && !status().is_null(); }, limit);
}

void AgentProcess::kill() {
  if (!proc_) return;
  // SIGKILL first, so the agent gets no chance to shut down cleanly. stop() then reaps it and
  // records the negated signal.
  if (proc_->running()) ::kill(proc_->pid(), SIGKILL);
  proc_->stop(2s);
  proc_.reset();
}

int AgentProcess::stop() {
  // -1 when nothing runs. Otherwise the exit code comes from Child::stop with its default 10 s
  // grace before SIGKILL.
  if (!proc_) return -1;
  int code = proc_->stop();
  proc_.reset();
  return code;
}

std::string AgentProcess::log() const {
  auto out = readFile(joinPath(root_, name_ + ".out"));
  auto agentLog = readFile(joinPath(dir_, "agent.log"));
  return "--- " + name_ + " output\n" + (out.ok() ? *out : "") + "--- " + name_ + " agent.log\n" +
         (agentLog.ok() ? *agentLog : "");
}

Result<HttpResponse> AgentProcess::call(const std::string& method, const std::string& path, const std::string& body,
                                        bool admin, std::chrono::milliseconds timeout) const {
  HttpRequest req{.method = method, .url = "http://" + api_ + path, .body = body, .timeout = timeout};
  // Every call carries the X-Tessaroute header. Admin calls read the token file anew each time,
  // and a missing file fails the call before any request is sent.
  req.headers = {{"X-Tessaroute", "1"}, {"Content-Type", "application/json"}};
  if (admin) {
    auto token = readFile(joinPath(dir_, "admin.token"));
    if (!token.ok()) return token.error();
    // trimSpace removes surrounding whitespace from the file's contents before they go into the
    // header.
    req.headers.emplace_back("Authorization", "Bearer " + trimSpace(*token));
  }
  return httpDo(Context::background(), req);
}

json::Value AgentProcess::status() const {
  auto r = call("GET", "/api/status", "", false, 10s);
  // Any failure yields a null json::Value, which start() treats as not ready yet.
  if (!r.ok() || r->status != 200) return json::Value();
  auto v = json::parse(r->body);
  return v.ok() ? *v : json::Value();
}

json::Value AgentProcess::join(const std::string& portal, const std::string& business, const std::string& code) const {
  json::Writer b;
  b["businessId"] = business;
  b["code"] = code;
  b["deviceName"] = name_;
  b["portal"] = portal;
  auto r = call("POST", "/api/join", json::dump(b), true);
  // Failures come back as an object with an error field and no ok field, so callers reading
  // value("ok", false) see false.
  if (!r.ok()) return json::Value{{"error", r.error().message()}};
  auto v = json::parse(r->body);
  return v.ok() ? *v : json::Value{{"error", r->body}};
}

EchoServer::EchoServer(int port) {
  auto ln = listenTCP("127.0.0.1", port);
  if (!ln.ok()) return;
  ln_ = *ln;
  accept_ = std::thread([this] {
    for (;;) {
      // accept fails once the destructor closes the listener, which ends this thread.
      auto c = ln_->accept();
      if (!c.ok()) return;
      // The lock keeps the destructor from walking conns_ and threads_ while this loop appends to
      // them.
      std::lock_guard<std::mutex> g(mu_);
      conns_.push_back(*c);
      // Each connection gets its own thread holding a shared_ptr copy, so the Conn outlives its
      // removal from neither side early. Bytes are written back as read, and on EOF or error the
      // write side is closed so the client sees the end.
      threads_.emplace_back([conn = *c] {
        std::vector<char> buf(65536);
        for (;;) {
          auto n = conn->read(buf.data(), buf.size());
          if (!n.ok() || *n == 0) break;
          if (conn->write(buf.data(), *n)) break;
        }
        (void)conn->closeWrite();
      });
    }
  });
}

EchoServer::~EchoServer() {
  // If the listen failed, there is no accept thread to join.
  if (!ln_) return;
  // Close the listener to end accept, and join it so no more connections are added. Only then
  // close every connection, which unblocks the echo threads' reads before they are joined.
  ln_->close();
  accept_.join();
  std::lock_guard<std::mutex> g(mu_);
  for (auto& c : conns_) c->close();
  for (auto& t : threads_) t.join();
}

int freeServicePort() {
  for (int tries = 0; tries < 200; ++tries) {
    // Candidates run from 20000 to 44999, so p+10000 stays below 55000. Mixing in the pid spreads
    // concurrent test processes over different ports.
    int p = 20000 + (getpid() * 13 + tries * 137) % 25000;
    auto a = listenTCP("127.0.0.1", p);
    auto b = listenTCP("127.0.0.1", p + 10000);
    // A candidate is taken only when both p and p+10000 could be listened on at this moment.
    if (a.ok() && b.ok()) return p;
  }
  // 0 after 200 unusable candidates; callers assert against this.
  return 0;
}

json::Value memberships(const json::Value& status) {
  const json::Value* ms = json::member(status, "memberships");
  // A missing or non-array field gives an empty array, so callers can take size() without checks.
  return ms && ms->is_array() ? *ms : json::Value::array();
}

ProcessUse processUse(pid_t pid) {
  ProcessUse u;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // rfind at position 0 is a prefix test. stol skips the spaces after the label and stops at the
    // unit that follows the number.
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
  }
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    // fds stays -1 when the directory cannot be opened, as for a process that is gone. Entries
    // starting with '.' are skipped to leave out "." and "..".
    u.fds = 0;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++u.fds;
    ::closedir(d);
  }
  return u;
}

}  // namespace tr::e2e
