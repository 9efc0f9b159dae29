// The test portal: the agent's side of the portal protocol (join, heartbeat,
// leave), the app's update manifest, and a small admin interface (JSON
// routes behind a Bearer secret, plus a page that drives them) to create a
// business, issue device codes, set ports and remove a device. One-time keys
// for joining devices come from the coordination server's admin route.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "testbed/portal_store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tr::testbed {

struct PortalOptions {
  std::string stateDir;
  std::string adminSecret;        // guards the admin routes; empty refuses them. Never logged.
  std::string coordinatorURL;     // given to devices as their coordination server
  std::string coordinatorSecret;  // the coordination server's admin secret, to ask it for keys
  std::string appVersion = "0.2.1";
  std::string macURL, windowsURL;  // empty: <public address>/downloads/…
  std::string publicURL;           // empty: http://<the request's Host>
  std::chrono::seconds codeLifetime{7 * 24 * 3600};
  std::chrono::seconds onlineWindow{90};
  Clock* clock = &realClock();
  LogFunc log;
};

class Portal {
 public:
  explicit Portal(PortalOptions opts);
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // Loads the state and serves on host:port (0 picks a port).
  Error start(const std::string& host, int port);
  void stop();
  std::string url() const { return url_; }
  PortalStore& store() { return store_; }

 private:
  void routes();
  void agentJoin(const httplib::Request& req, httplib::Response& res);
  void agentHeartbeat(const httplib::Request& req, httplib::Response& res);
  void agentLeave(const httplib::Request& req, httplib::Response& res);
  void appLatest(const httplib::Request& req, httplib::Response& res);
  void adminRoutes();
  void adminList(const httplib::Request& req, httplib::Response& res);
  void adminCreate(const httplib::Request& req, httplib::Response& res);
  void adminCode(const httplib::Request& req, httplib::Response& res);
  void adminConfig(const httplib::Request& req, httplib::Response& res);
  void adminRemove(const httplib::Request& req, httplib::Response& res);
  bool adminAllowed(const httplib::Request& req, httplib::Response& res);
  Result<std::string> askKey(const std::string& network);
  void log(const std::string& msg) const;

  PortalOptions opts_;
  PortalStore store_;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  std::string url_;
};

}  // namespace tr::testbed
