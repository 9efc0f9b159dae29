// The product's private-network node: enrols at the business's coordination
// server, follows the network map, keeps a standing relay session for peers
// that ask for a link, and carries TCP streams over end-to-end encrypted
// links to the peers of the map. Each node is self-contained: several run in
// one process side by side, sharing nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/private_node.h"
#include "common/tasks.h"
#include "privnet/control_client.h"
#include "privnet/identity.h"
#include "privnet/listener.h"
#include "privnet/mux.h"
#include "privnet/relay_client.h"
#include "privnet/tai64n.h"

namespace tr::privnet {

// Intervals that tests shorten; the defaults are the product's.
struct NodeTimings {
  std::chrono::milliseconds retryMin{1000};    // relay session and map poll, after a failure
  std::chrono::milliseconds retryMax{30000};
  std::chrono::milliseconds tick{1000};        // keep-alive and idle checks of the links
  std::chrono::milliseconds answerTimeout{10000};  // answering a peer's link request
  // A peer that asks for a link may be newer than our map: how long to wait
  // for the map to catch up before ignoring it.
  std::chrono::milliseconds unknownPeerWait{3000};
  std::chrono::milliseconds mapTimeout{60000};  // one long poll (the server holds it ≤ 25 s)
  MuxSettings mux;
  // A link is bound to one core; more links per peer spread busy streams.
  size_t maxLinksPerPeer = 1;
  size_t streamsPerLink = 4;  // beyond this a new link is made, up to the maximum
};

class Node : public PrivateNode {
 public:
  explicit Node(NodeOptions opts, NodeTimings timings = {});
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Error start(const Context& ctx) override;
  std::string ipv4() const override;
  std::string ipv6() const override;
  Result<std::shared_ptr<Conn>> dial(const Context& ctx, const std::string& hostport) override;
  Result<std::shared_ptr<Listener>> listen(int port) override;
  Error logout(const Context& ctx) override;
  void close() override;

  // The node's public key as the map spells it (not a secret).
  std::string publicKey() const;
  // Links up now, to all peers.
  size_t linkCount() const;

 private:
  // node.cpp
  Error enrol(const Context& ctx, Identity& id);
  void applyMap(const NetMap& m);
  void mapLoop();
  void relayLoop();
  void serveRelaySession(const std::shared_ptr<Conn>& conn);
  bool findPeer(const std::string& host, Key& key, std::string& keyText) const;
  bool isPeer(const Key& k) const;
  std::string token() const;
  void logUser(const std::string& msg) const;
  void logInternal(const std::string& msg) const;

  // node_links.cpp
  Result<std::shared_ptr<Mux>> linkTo(const Context& ctx, const Key& key, const std::string& keyText);
  std::shared_ptr<Mux> usableLinkLocked(const Key& key, bool& mayAddMore);
  Result<std::shared_ptr<Mux>> makeLink(const Context& ctx, const Key& key, const std::string& keyText);
  void answerLink(const Incoming& in);
  Error admit(const Key& claimed, const Key& initiator, const Tai64n& ts);
  Result<std::shared_ptr<Mux>> addLink(std::unique_ptr<Link> link);
  std::shared_ptr<StreamSink> sinkFor(uint16_t port, std::string& reason);
  void tickLoop();
  void reapLinks();
  std::string peerAddressLocked(const Key& k) const;

  const NodeOptions opts_;
  const NodeTimings t_;
  Context ctx_;  // the node's life; close() ends it
  ControlClient control_;
  RelayAddress relay_;
  KeyPair keys_;  // set once by start(), read-only after
  ReplayGuard replay_;
  Tai64nStamper stamper_;

  std::mutex closeMu_;  // one close() at a time
  mutable std::mutex mu_;  // before any link's or stream's lock
  std::condition_variable cv_;  // map, relay session and link changes
  bool started_ = false;
  bool closed_ = false;
  Identity id_;  // token and addresses
  NetMap map_;
  bool relayUp_ = false;
  Error relayErr_;      // the last failure of the standing session
  bool relayFatal_ = false;
  std::map<Key, std::vector<std::shared_ptr<Mux>>> links_;
  std::map<Key, int> dialing_;  // links being made, by peer
  std::vector<std::shared_ptr<Mux>> dead_;  // closed links waiting for their threads
  std::map<uint16_t, std::shared_ptr<PortListener>> listeners_;
  size_t answering_ = 0;

  std::thread mapThread_, relayThread_, tickThread_;
  TaskGroup answers_;  // one task per link request being answered
};

NodeFactory makeNodeFactory();

}  // namespace tr::privnet
