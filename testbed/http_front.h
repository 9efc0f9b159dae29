// A small HTTP/1.1 server on our own sockets, for the coordination server:
// it answers JSON routes with keep-alive, and hands a connection that asks
// for an upgrade to the route's own code together with any bytes read past
// the request head. One thread per connection, so long polls and relay
// sessions never starve other requests; idle connections are closed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/net.h"
#include "common/tasks.h"

namespace tr::testbed {

struct Request {
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Context ctx;  // ends when the server stops

  // The first header of that name (without regard to case); "" when missing.
  std::string header(std::string_view name) const;
  // The token of "Authorization: Bearer <token>"; "" when missing.
  std::string bearer() const;
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // For an upgrade: the server writes nothing itself, hands over the
  // connection with the bytes already read past the request head, and closes
  // the connection when this returns.
  std::function<void(const std::shared_ptr<Conn>& conn, std::string leftover)> takeover;
};

// A JSON answer: one compact value and a newline.
Response jsonResponse(int status, const json::Writer& body);
// {"error": message} with the status.
Response errorResponse(int status, const std::string& message);
// The error's kind when it is an HTTP status of 400 or more, else 500.
Response errorResponse(const Error& err);

// The status line and headers of a response, ready to write.
std::string responseHead(int status, const std::vector<std::pair<std::string, std::string>>& headers);
// A whole response that ends the connection (for code that took one over).
std::string closingResponse(const Response& res);

class HttpFront {
 public:
  using Handler = std::function<Response(const Request&)>;
  struct Options {
    std::chrono::milliseconds idleTimeout{60000};  // a connection waiting for its next request
    size_t maxHead = 64 * 1024;
    size_t maxBody = 1 << 20;
  };

  HttpFront();
  explicit HttpFront(Options opts);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Routes are set before start().
  void route(const std::string& method, const std::string& path, Handler h);
  // Listens and serves in the background; gives the address ("host:port").
  Result<std::string> start(const std::string& host, int port);
  // Closes the listener and every connection, and waits for their threads.
  void stop();
  std::string address() const { return address_; }

 private:
  struct Client {
    std::shared_ptr<Conn> conn;
    std::atomic<int64_t> idleSince{0};  // steady ms while waiting for a request; 0 while busy
  };

  void acceptLoop();
  void reapLoop();
  enum class ReadOutcome { kRequest, kRefused, kDrop };
  // Reads one request, head and body; kRefused fills `refusal` instead.
  ReadOutcome readRequest(Conn& conn, std::string& buf, Request& req, Response& refusal, bool& closeAfter);
  void serve(const std::shared_ptr<Client>& client);
  Response dispatch(const Request& req);

  Options opts_;
  std::map<std::string, std::map<std::string, Handler>> routes_;  // path -> method -> handler
  Context ctx_;
  std::shared_ptr<Listener> listener_;
  std::string address_;
  std::thread acceptThread_, reapThread_;
  TaskGroup clients_;
  std::mutex mu_;  // guards live_ and stopping_
  std::set<std::shared_ptr<Client>> live_;
  bool stopping_ = false;
  bool started_ = false;
};

}  // namespace tr::testbed
