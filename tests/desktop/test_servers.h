// Test stand-ins on 127.0.0.1 port 0: the agent's local API with the
// answers tests choose, and an HTTPS portal with a certificate made for it.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "desktop/bridge.h"

namespace tr::desktop::testing {

struct SeenRequest {
  std::string method, path, body, marker, contentType;  // marker: X-Tessaroute
};

// The agent's local API: GET /api/status answers what the test set, the
// actions record their bodies and answer {"ok":true} unless told otherwise.
class FakeAgent {
 public:
  FakeAgent();
  ~FakeAgent();

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void setStatus(int code, std::string body);
  void setAnswer(const std::string& path, int code, std::string body);
  // Status answers wait until release() (or the agent's end).
  void hold();
  void release();
  std::vector<SeenRequest> requests();
  int statusRequests();

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  int statusCode_ = 200;
  std::string statusBody_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<SeenRequest> seen_;
};

// An HTTPS server for 127.0.0.1 with a fresh self-signed certificate, whose
// PEM file (caFile) the client is told to trust.
class TlsServer {
 public:
  explicit TlsServer(const std::string& dir);
  ~TlsServer();
  httplib::Server& server() { return *srv_; }
  void start();
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& caFile() const { return caFile_; }
  int hits() const { return hits_; }
  void countHit() { ++hits_; }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::string caFile_;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::thread th_;
};

// A status body as the agent writes it, with the given memberships (JSON
// objects) and the keys the desktop copies lack, which must be dropped.
std::string agentStatus(const std::string& version, const std::vector<std::string>& memberships,
                        const std::string& defaultPortal = "https://portal.example");

// One membership as the agent reports it; fields override the defaults
// (an online branch "ACME-1" of "Acme Dental" with its server online).
std::string agentMembership(const std::map<std::string, std::string>& rawFields = {});

// A temporary directory removed at the end of its scope.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

// Bridge options for tests: the given agent, app version 0.2.1, the config
// directory, agent program and client bundles inside dir (the agent program
// exists, no client does), host name "Front-Desk.local", no portal override.
BridgeOptions testOptions(const std::string& agentBase, const std::string& dir, CommandRunner* runner);

}  // namespace tr::desktop::testing
