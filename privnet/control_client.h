// The control protocol with the coordination server: POSTs with JSON bodies
// on its address; a status of 400 or more carries {"error": "..."}, whose
// words the errors here keep (the engine recognises "invalid key" and
// "key already used"). The token travels only in request bodies.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "privnet/keys.h"

namespace tr::privnet {

struct Registration {
  std::string token, ipv4, ipv6;
};

struct MapNode {
  std::string publicKey;  // as the server spells it
  Key key{};
  std::string hostname, ipv4, ipv6;
  bool online = false;
};

struct NetMap {
  int64_t version = 0;
  MapNode self;
  std::vector<MapNode> peers;
};

class ControlClient {
 public:
  // baseURL: "http://host:port", maybe with a path prefix.
  explicit ControlClient(std::string baseURL);

  Result<Registration> registerNode(const Context& ctx, const std::string& authKey, const std::string& publicKey,
                                    const std::string& hostname);
  // Long poll: answers at once when the map's version differs from seen, else
  // when it changes or after the server's wait (at most 25 s).
  Result<NetMap> map(const Context& ctx, const std::string& token, int64_t seen);
  Error logout(const Context& ctx, const std::string& token);

  // Set before use: how long one map request may take in all.
  std::chrono::milliseconds mapTimeout{60000};
  std::chrono::milliseconds requestTimeout{20000};

 private:
  Result<std::string> post(const Context& ctx, const std::string& path, const std::string& body,
                           std::chrono::milliseconds timeout);
  std::string base_;
};

// Parses a map answer; peers with keys that do not parse are left out.
Result<NetMap> parseMap(const std::string& body);

}  // namespace tr::privnet
