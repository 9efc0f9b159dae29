/*
 * Runs a coordinator and a portal on loopback for benchmarks, and drives agent processes against
 * them through the agent's local HTTP API. Testbed::start must run first, because the portal is
 * given the coordinator's URL and shared secret. Agent starts the agent binary with its own folder
 * and a fixed API address, and times how long /api/status takes to answer. joinMany creates
 * businesses, issues a code for each, joins the agent through /api/join, and waits until every
 * membership reports online.
 */
#include "bench/bench_system.h"

#include "common/fs.h"
#include "common/http_client.h"
#include "common/strings.h"

namespace tr::bench {

using namespace std::chrono_literals;

namespace {
const char* kSecret = "bench-coordinator-secret";
}

Testbed::Testbed(std::string root) : root_(std::move(root)) {}

// The portal is stopped before the coordinator it points to, the reverse of start. Either may be
// null if start never reached it.
Testbed::~Testbed() {
  if (portal_) portal_->stop();
  if (coord_) coord_->stop();
}

Error Testbed::start() {
  testbed::CoordinatorOptions co;
  co.stateDir = joinPath(root_, "coordinator");
  co.adminSecret = kSecret;
  coord_ = std::make_unique<testbed::Coordinator>(co);
  // Port 0 lets the system choose, and coord_->url() then carries the chosen port to the portal.
  if (Error err = coord_->start("127.0.0.1", 0)) return wrap(err, "coordinator");
  testbed::PortalOptions po;
  po.stateDir = joinPath(root_, "portal");
  po.coordinatorURL = coord_->url();
  po.coordinatorSecret = kSecret;
  portal_ = std::make_unique<testbed::Portal>(po);
  if (Error err = portal_->start("127.0.0.1", 0)) return wrap(err, "portal");
  return Error();
}

Error Testbed::createBusiness(const std::string& id, const std::vector<int64_t>& ports) {
  auto b = portal_->store().createBusiness(id, "Business " + id);
  if (!b.ok()) return b.error();
  auto c = portal_->store().setConfig(id, List<int64_t>(ports), std::nullopt);
  return c.ok() ? Error() : c.error();
}

Result<std::string> Testbed::issueCode(const std::string& business, const std::string& site, const std::string& role) {
  auto c = portal_->store().issueCode(business, site, role, 0);
  if (!c.ok()) return c.error();
  return c->code;
}

Agent::Agent(std::string root, std::string name)
    : root_(std::move(root)), name_(std::move(name)), dir_(joinPath(root_, name_)),
      api_("127.0.0.1:" + std::to_string(freePort())) {}

double Agent::start() {
  auto t0 = std::chrono::steady_clock::now();
  proc_ = std::make_unique<Program>(std::vector<std::string>{AGENT_BIN, "run"},
                                    std::map<std::string, std::string>{{"TESSAROUTE_DIR", dir_}, {"TESSAROUTE_API", api_}},
                                    joinPath(root_, name_ + ".out"));
  // Start-up time runs until /api/status returns 200 with parseable JSON, polled every 2 ms for up
  // to 30 s. -1 means it never answered, which callers test with < 0.
  bool up = waitFor([&] { return !status().is_null(); }, 30s, 2ms);
  return up ? secondsOf(std::chrono::steady_clock::now() - t0) : -1;
}

Result<std::string> Agent::join(const std::string& portal, const std::string& business, const std::string& code) {
  // admin.token is read from the agent's folder and sent, trimmed, as the bearer token. Without
  // that file join fails.
  auto token = readFile(joinPath(dir_, "admin.token"));
  if (!token.ok()) return token.error();
  json::Writer b;
  b["businessId"] = business;
  b["code"] = code;
  b["deviceName"] = name_;
  b["portal"] = portal;
  auto r = httpDo(Context::background(),
                  HttpRequest{.method = "POST", .url = apiURL() + "/api/join",
                              .headers = {{"X-Tessaroute", "1"}, {"Authorization", "Bearer " + trimSpace(*token)},
                                          {"Content-Type", "application/json"}},
                              .body = json::dump(b), .timeout = 60s});
  if (!r.ok()) return r.error();
  auto v = json::parse(r->body);
  // A reply that is not JSON, or has no ok set to true, becomes an error that carries the raw
  // body.
  if (!v.ok() || !v->value("ok", false)) return Error("join: " + r->body);
  return (*v)["membership"].value("id", "");
}

json::Value Agent::status() const {
  auto r = httpDo(Context::background(), HttpRequest{.url = apiURL() + "/api/status", .timeout = 10s});
  if (!r.ok() || r->status != 200) return json::Value();
  auto v = json::parse(r->body);
  return v.ok() ? *v : json::Value();
}

bool Agent::allOnline(size_t want) const {
  json::Value s = status();
  const json::Value* ms = json::member(s, "memberships");
  // The count must match exactly, so an extra membership also fails the check.
  if (!ms || !ms->is_array() || ms->size() != want) return false;
  for (const auto& m : *ms)
    if (!m.contains("status") || m["status"].value("phase", "") != "online") return false;
  return true;
}

Error joinMany(Testbed& tb, Agent& agent, const std::string& prefix, int from, int to) {
  // Businesses are named prefix+i for i from `from` up to but not including `to`: prefix b with 1
  // and 10 gives b1 to b9. The wait then expects `to` memberships, counting the ones joined
  // before.
  for (int i = from; i < to; ++i) {
    std::string business = prefix + std::to_string(i);
    if (Error err = tb.createBusiness(business, {})) return err;
    auto code = tb.issueCode(business, "Branch", "branch");
    if (!code.ok()) return code.error();
    auto id = agent.join(tb.portalURL(), business, *code);
    if (!id.ok()) return id.error();
  }
  if (!waitFor([&] { return agent.allOnline(static_cast<size_t>(to)); }, 120s, 50ms))
    return errorf("not all %d memberships came online", to);
  return Error();
}

}  // namespace tr::bench
