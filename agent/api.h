// The local control API: plain HTTP on a loopback address, through which the
// desktop app and the agent's own command line see and steer the engine.
// Every request passes a guard against other origins (Host must be this
// API's own loopback name and port; anything but GET needs X-Tessaroute: 1);
// joining and leaving also need the administrator token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/engine/engine.h"
#include "common/error.h"

namespace tr::agent {

struct APIOptions {
  std::string version;                      // empty: the build's version
  std::string defaultPortal;                // empty: the build's default portal
  std::function<std::string()> deviceName;  // null: the system's host name
  std::chrono::milliseconds actionTimeout{30000};  // join and leave
};

class APIServer {
 public:
  APIServer(Engine& engine, std::string token, APIOptions opts = {});
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // Listens on addr ("host:port"; port 0 picks a free one) and serves until
  // shutdown(). Success after a shutdown; otherwise why it could not listen.
  Error listenAndServe(const std::string& addr);
  // Stops accepting and waits for running requests, at most for grace; the
  // requests still running then see their deadline end. Safe to call before,
  // during or after listenAndServe, from any thread, more than once.
  void shutdown(std::chrono::milliseconds grace);
  // Blocks until the server accepts connections (true) or has given up
  // listening (false), at most for limit.
  bool waitListening(std::chrono::milliseconds limit);
  // The port it listens on; 0 before it does.
  int port() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

std::unique_ptr<APIServer> newAPIServer(Engine& engine, const std::string& token, APIOptions opts = {});

// Whether a request's Host header names this API: "127.0.0.1" or
// "localhost", with exactly apiPort as its port text.
bool hostAllowed(const std::string& hostHeader, const std::string& apiPort);
// Whether an Authorization value carries token (with or without "Bearer "),
// compared in constant time; an empty token matches nothing.
bool tokenMatches(const std::string& authorization, const std::string& token);

}  // namespace tr::agent
