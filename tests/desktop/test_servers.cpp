#include "tests/desktop/test_servers.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/fs.h"

namespace tr::desktop::testing {

using namespace std::chrono_literals;

FakeAgent::FakeAgent() {
  statusBody_ = agentStatus("0.2.1", {});
  srv_.Get("/api/status", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock<std::mutex> lk(mu_);
    // The request is recorded before the wait, so a held status request already shows in
    // requests(). The wait releases mu_, so setStatus and release can still run.
    seen_.push_back({req.method, req.path, req.body, req.get_header_value("X-Tessaroute"),
                     req.get_header_value("Content-Type")});
    // The predicate is rechecked after every wake, so a spurious wakeup doesn't end the hold.
    cv_.wait(lk, [this] { return !holding_; });
    res.status = statusCode_;
    res.set_content(statusBody_, "application/json");
  });
  // Shared handler for the POST routes: a path with a setAnswer entry gets that code and body, any
  // other path gets 200 with ok true.
  auto action = [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(mu_);
    seen_.push_back({req.method, req.path, req.body, req.get_header_value("X-Tessaroute"),
                     req.get_header_value("Content-Type")});
    auto it = answers_.find(req.path);
    res.status = it == answers_.end() ? 200 : it->second.first;
    res.set_content(it == answers_.end() ? "{\"ok\":true}\n" : it->second.second, "application/json");
  };
  srv_.Post("/api/pause", action);
  srv_.Post("/api/setup", action);
  // Binding to port 0 picks a free port. Listening runs on its own thread, and the loop below
  // waits until the server runs, so base() is usable once the constructor returns.
  port_ = srv_.bind_to_any_port("127.0.0.1");
  th_ = std::thread([this] { srv_.listen_after_bind(); });
  while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
}

FakeAgent::~FakeAgent() {
  // Releasing first means no status handler is left waiting on cv_ while the server stops and its
  // thread is joined.
  release();
  srv_.stop();
  th_.join();
}

void FakeAgent::setStatus(int code, std::string body) {
  std::lock_guard<std::mutex> g(mu_);
  statusCode_ = code;
  statusBody_ = std::move(body);
}

void FakeAgent::setAnswer(const std::string& path, int code, std::string body) {
  std::lock_guard<std::mutex> g(mu_);
  answers_[path] = {code, std::move(body)};
}

void FakeAgent::hold() {
  std::lock_guard<std::mutex> g(mu_);
  holding_ = true;
}

void FakeAgent::release() {
  {
    std::lock_guard<std::mutex> g(mu_);
    holding_ = false;
  }
  // notify_all wakes every held handler; it is called after the lock is dropped, so the handlers
  // can take mu_ at once.
  cv_.notify_all();
}

std::vector<SeenRequest> FakeAgent::requests() {
  std::lock_guard<std::mutex> g(mu_);
  // Returns a copy made under the lock, so the caller can read it while handlers keep appending.
  return seen_;
}

int FakeAgent::statusRequests() {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  // The bool comparison adds 0 or 1 for each recorded request.
  for (auto& r : seen_) n += r.path == "/api/status";
  return n;
}

namespace {

// A P-256 key and a self-signed certificate for IP 127.0.0.1.
std::pair<X509*, EVP_PKEY*> selfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago to a day ahead, so a small clock difference doesn't reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // The subject alternative name carries the IP that clients match; CA:TRUE lets the same
  // certificate act as the trust anchor written to caFile.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores its own copy, so the local extension is freed each time round.
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  return {cert, key};
}

}  // namespace

TlsServer::TlsServer(const std::string& dir) {
  auto [cert, key] = selfSigned();
  caFile_ = dir + "/portal-ca.pem";
  // The PEM goes to dir so the client under test can be told to trust it; a file that can't be
  // opened throws.
  FILE* f = std::fopen(caFile_.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + caFile_);
  PEM_write_X509(f, cert);
  std::fclose(f);
  srv_ = std::make_unique<httplib::SSLServer>(cert, key);
  // The local cert and key are freed after the SSL server has been built from them.
  X509_free(cert);
  EVP_PKEY_free(key);
}

void TlsServer::start() {
  // Binding happens here rather than in the constructor, so routes added through server() are in
  // place before the first request.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  th_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(1ms);
}

TlsServer::~TlsServer() {
  srv_->stop();
  // The joinable check covers a server whose start() never ran.
  if (th_.joinable()) th_.join();
}

std::string agentStatus(const std::string& version, const std::vector<std::string>& memberships,
                        const std::string& defaultPortal) {
  std::string list = "[";
  // Joins the membership objects with commas, none before the first.
  for (size_t i = 0; i < memberships.size(); ++i) list += (i ? "," : "") + memberships[i];
  list += "]";
  // Also adds the os, deviceName and uptime keys the status body always has here.
  return "{\"version\":\"" + version + "\",\"os\":\"macOS\",\"deviceName\":\"Front-Desk.local\",\"defaultPortal\":\"" +
         defaultPortal + "\",\"memberships\":" + list + ",\"uptime\":12}\n";
}

std::string agentMembership(const std::map<std::string, std::string>& rawFields) {
  // ordered_json keeps the keys in this order, so the dump has the agent's layout.
  nlohmann::ordered_json m = nlohmann::ordered_json::parse(R"({
    "id":"ACME-1","businessId":"ACME","businessName":"Acme Dental","siteName":"Mac branch",
    "role":"branch","hostname":"tessaroute-mac-branch","portalUrl":"https://portal.example",
    "joinedAt":"2025-03-07T09:05:02.5Z",
    "config":{"ports":[3389],"serverAddress":"100.64.0.1","serverName":"Front office PC",
              "serverOnline":true,"machines":null,"backupPaths":null},
    "localHost":"127.0.0.1","rdpAddress":"127.0.0.1:13389","paused":false,
    "status":{"phase":"online","ip":"100.64.0.7","serverReachable":true,
              "lastHeartbeat":"2025-03-07T10:05:02.123+01:00","setupRunning":false},
    "slot":0})");
  for (const auto& [path, raw] : rawFields) {
    nlohmann::ordered_json* at = &m;
    std::string key = path;
    // Walks a dotted path: for config.machines, at moves into config and key becomes machines.
    // operator[] creates any missing object on the way.
    for (auto dot = key.find('.'); dot != std::string::npos; dot = key.find('.')) {
      at = &(*at)[key.substr(0, dot)];
      key = key.substr(dot + 1);
    }
    // The <absent> marker deletes the key; any other value is parsed as JSON, so string values
    // must come quoted.
    if (raw == "<absent>") at->erase(key);
    else (*at)[key] = nlohmann::ordered_json::parse(raw);
  }
  return m.dump();
}

TempDir::TempDir() {
  auto d = makeTempDir("tr-desktop-test");
  if (!d.ok()) throw std::runtime_error(d.error().message());
  path = *d;
}

// Removal errors are ignored in the destructor.
TempDir::~TempDir() { (void)removeAll(path); }

BridgeOptions testOptions(const std::string& agentBase, const std::string& dir, CommandRunner* runner) {
  BridgeOptions o;
  o.appVersion = "0.2.1";
  o.serviceAddress = agentBase;
  // A roomy 2s default; tests that need a quick failure set a shorter one.
  o.serviceTimeout = std::chrono::milliseconds(2000);
  o.runner = runner;
  o.paths.configDir = dir + "/config";
  o.remoteClients = {{"Windows App", dir + "/Windows App.app"},
                     {"Microsoft Remote Desktop", dir + "/Microsoft Remote Desktop.app"}};
  o.storePage = "https://apps.example/windows-app";
  std::string agent = dir + "/tessaroute-agent";
  (void)writeFileAtomic(agent, "#!/bin/sh\n", 0755);
  o.agentPath = [agent]() -> Result<std::string> { return agent; };
  // An empty override, so only the agent's own portal values apply.
  o.portalOverride = [] { return std::string(); };
  o.hostName = [] { return std::string("Front-Desk.local"); };
  return o;
}

}  // namespace tr::desktop::testing
