// The agent's service side in a test: raw HTTP requests that may carry any
// Host header (or none), captured output streams, scoped environment
// variables, the local API on a free port over an engine rig, and a stand-in
// service that answers only the status route.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/api.h"
#include "tests/agent/test_rig.h"

namespace tr::agent {

struct RawResponse {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Sends text as is to 127.0.0.1:port and reads the answer until the server closes.
RawResponse rawExchange(int port, const std::string& text);
// A request with "Connection: close"; host empty means no Host header at all.
RawResponse rawRequest(int port, const std::string& method, const std::string& path, const std::string& host,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = "");

// Collects what a FILE* receives.
class Capture {
 public:
  Capture();
  ~Capture();
  FILE* file() { return f_; }
  std::string text();

 private:
  FILE* f_;
};

// Sets an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline const std::string kTestToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A started engine rig with its API listening on a free loopback port;
// TESSAROUTE_API names it for the scope. The default portal is the rig's.
struct APIRig {
  explicit APIRig(std::string token = kTestToken, APIOptions opts = {});
  ~APIRig();
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port); }

  EngineRig rig;
  std::string token;
  std::unique_ptr<APIServer> server;
  Error served;  // what listenAndServe gave, once it returned
  std::thread serving;
  int port = 0;
  std::unique_ptr<ScopedEnv> env;
};

// Answers GET /api/status with a fixed body (and counts the requests);
// every other path gets 404. TESSAROUTE_API names it for the scope.
class StubService {
 public:
  explicit StubService(std::string statusBody);
  ~StubService();
  int port() const { return port_; }
  int statusRequests() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
  int port_ = 0;
};

// A status answer naming only the version.
std::string statusWithVersion(const std::string& version);

}  // namespace tr::agent
