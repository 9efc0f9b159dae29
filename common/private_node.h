// The contract between the engine and a private-network node: one node per
// membership, enrolled at its business's coordination server. The product's
// node lives in privnet/; tests may stand in their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "common/net.h"

namespace tr {

struct NodeOptions {
  std::string stateDir;     // the node's own directory (identity, token)
  std::string hostname;     // its name on the private network
  std::string controlURL;   // the coordination server
  std::string authKey;      // one-time key; empty: resume with the stored identity
  LogFunc internalLog;      // chatter; may be empty (discarded)
  LogFunc userLog;          // lines worth the agent's log; may be empty
};

class PrivateNode {
 public:
  virtual ~PrivateNode() = default;
  // Enrols (or resumes) and connects; returns once running or failed. A
  // refused key gives an error whose text holds the server's words
  // ("invalid key", "key already used").
  virtual Error start(const Context& ctx) = 0;
  virtual std::string ipv4() const = 0;
  virtual std::string ipv6() const = 0;
  // A TCP connection to "host:port" on the private network.
  virtual Result<std::shared_ptr<Conn>> dial(const Context& ctx, const std::string& hostport) = 0;
  // Accepts streams that peers open to this port; nothing is opened on the
  // machine's own interfaces.
  virtual Result<std::shared_ptr<Listener>> listen(int port) = 0;
  // Tells the coordination server to forget this node.
  virtual Error logout(const Context& ctx) = 0;
  // Ends every session, link, stream and thread, and waits for them.
  virtual void close() = 0;
};

using NodeFactory = std::function<std::shared_ptr<PrivateNode>(const NodeOptions&)>;

}  // namespace tr
