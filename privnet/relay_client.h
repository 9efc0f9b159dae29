// The node's side of the relay: an HTTP/1.1 upgrade on the coordination
// server's address turns a TCP connection into a relay session. A "listen"
// session brings one line per peer that asks for a link; "dial" and "accept"
// sessions become the two halves of a spliced byte stream that the relay
// copies without reading (the link on top is encrypted end to end).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net.h"

namespace tr::privnet {

struct RelayAddress {
  std::string host;
  int port = 80;
  std::string pathPrefix;  // of the server's address, without a final "/"
};

// Where the relay is: the coordination server's own address.
Result<RelayAddress> relayAddress(const std::string& controlURL);

struct RelaySession {
  std::string role;  // "listen", "dial" or "accept"
  std::string peer;  // dial: the peer's public key
  std::string link;  // accept: the link id from the announcement
};

// Connects and upgrades; the connection is closed when ctx ends before the
// answer. A refusal gives the server's words with the HTTP status as kind.
Result<std::shared_ptr<Conn>> openRelaySession(const Context& ctx, const RelayAddress& at, const std::string& token,
                                               const RelaySession& s);

// One announcement of a listen session: "incoming <link-id> <public-key>".
struct Incoming {
  std::string link, publicKey;
};
Result<Incoming> parseIncoming(const std::string& line);

// Reads a session's lines; a line longer than the limit is an error.
class LineReader {
 public:
  explicit LineReader(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  // The next line without its "\n"; kClosed at the end of the stream.
  Result<std::string> next();

 private:
  std::shared_ptr<Conn> conn_;
  std::string buf_;
};

}  // namespace tr::privnet
