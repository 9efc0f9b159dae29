// A business portal inside the test process: a real HTTP server on
// 127.0.0.1:0 that answers join, heartbeat and leave, records every request
// and follows a test's script (statuses, bodies, delays, held answers).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/portal.h"
#include "common/json.h"

namespace tr::agent {

struct PortalRequest {
  std::string path;
  std::string body;
  json::Value json;                            // null when the body is not JSON
  std::map<std::string, std::string> headers;  // lower-case names
};

struct PortalAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering; cut short when the portal stops
  std::map<std::string, std::string> headers;
};

class TestPortal {
 public:
  TestPortal();
  ~TestPortal();
  TestPortal(const TestPortal&) = delete;
  TestPortal& operator=(const TestPortal&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"

  // Answers given once each, in order, before the handler for the path.
  void queue(const std::string& path, PortalAnswer a);
  // Replaces the default handler for the path.
  void handle(const std::string& path, std::function<PortalAnswer(const PortalRequest&)> fn);
  // What the default handlers send: the join answer and the heartbeat's config.
  void setJoinAnswer(const joinResponse& r);
  void setConfig(const Config& c);
  void setLeft(bool left);
  // Requests to the path wait (already recorded) until released.
  void hold(const std::string& path);
  void release(const std::string& path);

  std::vector<PortalRequest> requests(const std::string& path);
  size_t count(const std::string& path);
  bool waitForRequests(const std::string& path, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  static constexpr const char* kJoin = "/api/agent/join";
  static constexpr const char* kHeartbeat = "/api/agent/heartbeat";
  static constexpr const char* kLeave = "/api/agent/leave";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tr::agent
