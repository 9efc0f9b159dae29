// Curve25519 keys of the private network: a node's identity is one key pair,
// and peers name each other by their public keys, written in standard base64
// (44 characters) wherever they travel as text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tr::privnet {

using Key = std::array<uint8_t, 32>;

struct KeyPair {
  Key priv{};
  Key pub{};
};

// A fresh key pair from the system's secure random source.
Result<KeyPair> generateKeyPair();
// The pair that belongs to a private key.
Result<KeyPair> keyPairFrom(const Key& priv);
// X25519; fails for a low-order public key (all-zero shared secret).
Result<Key> dh(const Key& priv, const Key& pub);

std::string keyToText(const Key& k);
Result<Key> keyFromText(std::string_view text);

// Overwrites secret bytes so that they do not linger in freed memory.
void wipe(void* p, size_t n);

}  // namespace tr::privnet
