// A node's identity and enrolment, kept in its state directory (mode 0700)
// as one file (mode 0600): the key pair and what the coordination server gave
// it. The private key and the token are secrets: never logged, never shown.
#pragma once

#include <string>

#include "common/error.h"
#include "privnet/keys.h"

namespace tr::privnet {

struct Identity {
  KeyPair keys;
  std::string token;       // empty until registered, and after a log-out
  std::string ipv4, ipv6;
  std::string controlURL;  // the server that issued the token
  std::string hostname;
};

// The file inside the state directory.
std::string identityPath(const std::string& stateDir);

// The stored identity; kNotExist when the directory holds none yet.
Result<Identity> loadIdentity(const std::string& stateDir);
// Writes the identity whole, creating the directory (0700) when needed.
Error saveIdentity(const std::string& stateDir, const Identity& id);

// The stored identity, or a new key pair (not yet saved) when there is none.
Result<Identity> loadOrCreateIdentity(const std::string& stateDir);

}  // namespace tr::privnet
