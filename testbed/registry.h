// The coordination server's state: networks, their one-time keys and their
// nodes (public key, host name, addresses, token). Kept in one file in the
// state directory, rewritten whole after every change; secrets only as
// digests. Errors carry the HTTP status that the control routes answer with.
// Safe for concurrent use; its lock is a leaf (it calls nothing outside).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/time.h"

namespace tr::testbed {

struct NodeRef {
  std::string network;
  std::string publicKey;
  friend bool operator<(const NodeRef& a, const NodeRef& b) {
    return a.network != b.network ? a.network < b.network : a.publicKey < b.publicKey;
  }
  friend bool operator==(const NodeRef& a, const NodeRef& b) {
    return a.network == b.network && a.publicKey == b.publicKey;
  }
};

struct PeerView {
  std::string publicKey, hostname, ipv4, ipv6;
  bool online = false;
};

struct MapView {
  int64_t version = 0;
  PeerView self;
  std::vector<PeerView> peers;  // the other nodes of the same network, by address
};

struct Enrolment {
  std::string token, ipv4, ipv6;
};

class Registry {
 public:
  struct Options {
    std::string stateDir;
    std::chrono::seconds keyLifetime{7 * 24 * 3600};
    Clock* clock = &realClock();
  };

  explicit Registry(Options opts);

  // Reads the state file, if there is one. Online flags start false and every
  // map version moves on, so no node mistakes the new map for one it has seen.
  Error load();

  // A new one-time key for the network, which is created when new.
  Result<std::string> issueKey(const std::string& network);
  // Spends the key and enrols (or re-enrols) the node; its addresses stay
  // the same when its public key is known in that network. A spent key is
  // taken again from the node that spent it as long as that node has never
  // used its token: the answer to its registration was lost (it ended before
  // it could keep the token), and it asks again with the same key pair.
  Result<Enrolment> enrol(const std::string& authKey, const std::string& publicKey, const std::string& hostname);
  Result<NodeRef> lookup(const std::string& token) const;
  // The node's view of its network; while the version equals `seen`, waits
  // for a change for up to `wait` (or until ctx ends).
  Result<MapView> map(const Context& ctx, const std::string& token, int64_t seen, std::chrono::milliseconds wait);
  // Forgets the node and its token.
  Result<NodeRef> logout(const std::string& token);
  bool hasNode(const NodeRef& ref) const;
  // A node's relay presence; a change moves its network's map on.
  Error setOnline(const NodeRef& ref, bool online);

 private:
  struct Node {
    std::string publicKey, hostname, tokenHash;
    uint32_t host = 0;
    Time created;
    bool tokenUsed = false;  // a map was fetched with the current token
    bool online = false;  // not stored
  };
  struct Network {
    std::string name, ula;
    uint32_t nextHost = 1;
    int64_t version = 1;
    std::map<std::string, Node> nodes;  // by public key
  };
  struct Key {
    std::string network;
    Time created;
    bool spent = false;
    std::string spentBy;  // the public key that spent it
  };
  struct State {
    std::map<std::string, Network> networks;
    std::map<std::string, Key> keys;         // by digest
    std::map<std::string, NodeRef> tokens;   // by digest
  };

  static std::string encode(const State& st);
  static Error decode(const std::string& text, State& st);
  Error saveLocked();
  // Saves; on failure puts `before` back so memory and file agree.
  Error commitLocked(State before);
  Result<uint32_t> freeHostLocked(Network& net);
  Result<NodeRef> lookupLocked(const std::string& token) const;
  // Whether the spent key k is asked for again by the node that spent it
  // before that node ever used its token.
  bool lostAnswerLocked(const Key& k, const std::string& publicKey) const;
  MapView viewLocked(const NodeRef& ref) const;
  void bumpLocked(Network& net);

  Options opts_;
  std::string path_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  State st_;
};

}  // namespace tr::testbed
