/*
 * Makes random credentials from OpenSSL's RAND_bytes and compares secrets through their SHA-256
 * digests. Each maker returns an Error when the random source fails, instead of a weaker value;
 * the comparers hash first and then compare with CRYPTO_memcmp.
 */
#include "testbed/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "common/strings.h"

namespace tr::testbed {

Result<std::string> randomHex(size_t n) {
  std::vector<unsigned char> buf(n);
  if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) return Error("secure random source failed");
  return hexEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), n));
}

Result<std::string> randomCode() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32 symbols
  unsigned char buf[8];
  if (RAND_bytes(buf, sizeof buf) != 1) return Error("secure random source failed");
  std::string code;
  for (size_t i = 0; i < sizeof buf; ++i) {
    if (i == 4) code += '-';
    // 256 is a multiple of 32, so each symbol is equally likely: byte 200 gives 200 % 32 = 8, the
    // ninth symbol. Eight bytes give eight symbols, with a dash before the fifth.
    code += kAlphabet[buf[i] % 32];
  }
  return code;
}

std::string sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool secretEqual(const std::string& a, const std::string& b) {
  std::string da = sha256Hex(a), db = sha256Hex(b);
  // Both digests are SHA-256 hex of the same length, so comparing da.size() bytes stays inside
  // both.
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

bool digestMatches(const std::string& secret, const std::string& digest) {
  std::string d = sha256Hex(secret);
  // A stored digest of another length is refused before CRYPTO_memcmp, which must not read past
  // the shorter buffer.
  return d.size() == digest.size() && CRYPTO_memcmp(d.data(), digest.data(), d.size()) == 0;
}

}  // namespace tr::testbed
