// Random credentials and how the testbed keeps them: tokens, one-time keys,
// device codes and agent secrets are made from the system's secure random
// source and stored only as SHA-256 digests, so a copied state file lets
// nobody in.
#pragma once

#include <string>

#include "common/error.h"

namespace tr::testbed {

// n random bytes as lower-case hex.
Result<std::string> randomHex(size_t n);
// A device code people can type: "XXXX-XXXX" from an alphabet without
// look-alike characters (40 bits).
Result<std::string> randomCode();
// Lower-case hex SHA-256 of s.
std::string sha256Hex(const std::string& s);
// Compares without revealing where the texts differ (nor, through the
// digests, their lengths).
bool secretEqual(const std::string& a, const std::string& b);
// Whether secret's digest is the stored digest, in constant time.
bool digestMatches(const std::string& secret, const std::string& digest);

}  // namespace tr::testbed
