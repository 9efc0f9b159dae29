// Helpers of the testbed tests: a temporary directory, JSON calls over real
// HTTP, a raw relay client and a wait on conditions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "common/net.h"

namespace tr::testbed {

struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

struct Answer {
  int status = 0;
  json::Value body;  // null when the body is not JSON
  std::string text;
  std::string error() const;  // the "error" member
};

Answer call(const std::string& method, const std::string& url, const std::string& body = "",
            const std::string& bearer = "");
Answer post(const std::string& url, const json::Writer& body, const std::string& bearer = "");

// Polls pred until it holds or the limit passes.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A distinct, well-formed public key for test node n.
std::string testKey(int n);

// A relay request on a raw connection: sends the head (plus `extra` bytes
// right behind it) and reads the answer's head byte by byte, so that no
// relayed byte is consumed. Gives the status, and the connection in `out`.
int relayRequest(const std::string& baseURL, const std::string& token, const std::string& role,
                 const std::string& headerName, const std::string& headerValue, std::shared_ptr<Conn>& out,
                 const std::string& extra = "", std::string* head = nullptr);
// Reads one line (without the newline) from a connection.
std::string readLine(Conn& c);
// Reads exactly n bytes, or fewer at the end of the stream.
std::string readN(Conn& c, size_t n);
// Reads until the end of the stream.
std::string readAll(Conn& c);

}  // namespace tr::testbed
