/*
 * Wraps OpenSSL's X25519 for the network's keys. Raw 32-byte arrays become EVP_PKEY objects only
 * for the length of a call, owned by unique_ptr with the matching free function. generateKeyPair
 * and keyPairFrom read the raw bytes back out, dh derives a shared secret, and keyToText and
 * keyFromText convert keys to and from 44-character padded base64.
 */
#include "privnet/keys.h"

#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tr::privnet {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Returns a null Pkey when OpenSSL refuses the bytes, and every caller tests for that.
Pkey privateKey(const Key& k) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size()));
}
Pkey publicKey(const Key& k) {
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, k.data(), k.size()));
}

}  // namespace

Result<KeyPair> generateKeyPair() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0)
    return Error("generating a key pair failed");
  Pkey p(raw);
  KeyPair kp;
  size_t n = kp.priv.size();
  // n is in-out: it goes in as the buffer size and comes back as the number of bytes written, and
  // any result other than 32 is a failure.
  if (EVP_PKEY_get_raw_private_key(p.get(), kp.priv.data(), &n) <= 0 || n != 32) return Error("reading the new private key failed");
  n = kp.pub.size();
  if (EVP_PKEY_get_raw_public_key(p.get(), kp.pub.data(), &n) <= 0 || n != 32) return Error("reading the new public key failed");
  return kp;
}

Result<KeyPair> keyPairFrom(const Key& priv) {
  Pkey p = privateKey(priv);
  KeyPair kp;
  // Only the public half is computed, by OpenSSL from the private key, so the returned pair always
  // matches itself.
  kp.priv = priv;
  size_t n = kp.pub.size();
  if (!p || EVP_PKEY_get_raw_public_key(p.get(), kp.pub.data(), &n) <= 0 || n != 32) return Error("invalid private key");
  return kp;
}

Result<Key> dh(const Key& priv, const Key& pub) {
  Pkey a = privateKey(priv);
  Pkey b = publicKey(pub);
  if (!a || !b) return Error("invalid key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(a.get(), nullptr));
  Key out{};
  size_t n = out.size();
  // OpenSSL refuses an all-zero result, which a low-order point would give.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), b.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0 || n != 32)
    return Error("key agreement failed");
  return out;
}

std::string keyToText(const Key& k) {
  // 32 bytes encode to 44 base64 characters, and EVP_EncodeBlock also writes a terminating NUL,
  // which is why the buffer holds 45.
  unsigned char out[45];
  int n = EVP_EncodeBlock(out, k.data(), static_cast<int>(k.size()));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

Result<Key> keyFromText(std::string_view text) {
  // 32 bytes always encode with exactly one '=' of padding: 44 characters in all, with the last
  // one '=' and the one before it not.
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return Error("invalid public key");
  unsigned char out[33];
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n != 33) return Error("invalid public key");  // 44 characters decode to 33 bytes, the last one padding
  Key k{};
  // EVP_DecodeBlock also produces a 33rd byte for the padding, and that byte is dropped here.
  std::copy(out, out + 32, k.begin());
  // Encoding the key again catches spellings whose unused low bits in the last data character are
  // set, since those decode to the same key.
  if (keyToText(k) != text) return Error("invalid public key");  // rejects non-canonical spellings
  return k;
}

void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace tr::privnet
