/*
 * Runs the handshake named by kProtocolName and yields the two transport ciphers. writeMessage and
 * readMessage dispatch on role_ and step_ to the four message routines. Those routines hash public
 * keys into h_ with mixHash and feed each Diffie-Hellman result into ck_ through mixKey, which
 * rekeys cs_. Payloads are encrypted with h_ as associated data, binding them to the transcript so
 * far. Once step_ reaches 2, split derives both ciphers from ck_, and secret temporaries are wiped
 * after use.
 */
#include "privnet/noise.h"

#include <cstring>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tr::privnet {
namespace {

constexpr char kProtocolName[] = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
constexpr size_t kBlockLen = 64;

// Hashes a followed by b, when bn is nonzero, as one BLAKE2s-256 digest, so mixHash and hmac can
// concatenate inputs without copying them together.
Key blake2s(const uint8_t* a, size_t an, const uint8_t* b = nullptr, size_t bn = 0) {
  Key out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
  EVP_DigestUpdate(ctx, a, an);
  if (bn > 0) EVP_DigestUpdate(ctx, b, bn);
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// HMAC-BLAKE2s, written out: the keys here are never longer than a block.
Key hmac(const Key& key, const uint8_t* data, size_t n) {
  // Keys are 32 bytes, so XOR-ing them into the front of 64-byte pads equals zero-padding the key
  // to a block; the other pad bytes keep 0x36 or 0x5c.
  uint8_t ipad[kBlockLen], opad[kBlockLen];
  std::memset(ipad, 0x36, kBlockLen);
  std::memset(opad, 0x5c, kBlockLen);
  for (size_t i = 0; i < key.size(); i++) {
    ipad[i] ^= key[i];
    opad[i] ^= key[i];
  }
  Key inner = blake2s(ipad, kBlockLen, data, n);
  Key outer = blake2s(opad, kBlockLen, inner.data(), inner.size());
  wipe(ipad, sizeof ipad);
  wipe(opad, sizeof opad);
  wipe(inner.data(), inner.size());
  return outer;
}

// HKDF with two outputs, as the framework defines it.
void hkdf2(const Key& ck, const uint8_t* ikm, size_t n, Key& out1, Key& out2) {
  // temp is computed from ck before out1 is written, so mixKey may pass ck_ itself as out1. buf
  // holds out1 followed by the byte 2, the input of the second output.
  Key temp = hmac(ck, ikm, n);
  uint8_t one = 1;
  out1 = hmac(temp, &one, 1);
  uint8_t buf[33];
  std::memcpy(buf, out1.data(), 32);
  buf[32] = 2;
  out2 = hmac(temp, buf, sizeof buf);
  wipe(temp.data(), temp.size());
  wipe(buf, sizeof buf);
}

}  // namespace

CipherState::CipherState() : ctx_(EVP_CIPHER_CTX_new()) {}
CipherState::~CipherState() {
  wipe(k_.data(), k_.size());
  EVP_CIPHER_CTX_free(ctx_);
}
// The source is left keyless with a null context, so its destructor frees nothing twice and its
// crypt fails with "cipher has no key".
CipherState::CipherState(CipherState&& o) noexcept : k_(o.k_), hasKey_(o.hasKey_), n_(o.n_), ctx_(o.ctx_) {
  o.ctx_ = nullptr;
  o.hasKey_ = false;
  wipe(o.k_.data(), o.k_.size());
}
CipherState& CipherState::operator=(CipherState&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    k_ = o.k_;
    hasKey_ = o.hasKey_;
    n_ = o.n_;
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
    o.hasKey_ = false;
    wipe(o.k_.data(), o.k_.size());
  }
  return *this;
}

// Every new key restarts the nonce at 0; a context lost to a move is recreated here.
void CipherState::initializeKey(const Key& k) {
  k_ = k;
  hasKey_ = true;
  n_ = 0;
  if (ctx_ == nullptr) ctx_ = EVP_CIPHER_CTX_new();
  // The key is set once; each message only sets its nonce.
  EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, k_.data(), nullptr, 1);
}

Error CipherState::crypt(bool enc, std::string_view ad, uint8_t* buf, size_t n) {
  if (!hasKey_ || ctx_ == nullptr) return Error("cipher has no key");
  // 2^64-1 is reserved by the framework; links are renewed long before.
  if (n_ == UINT64_MAX) return Error("nonce exhausted");
  // The nonce is four zero bytes, then the counter little-endian: n_ = 258 gives iv[4] = 2, iv[5]
  // = 1, all else zero.
  uint8_t iv[12] = {0};
  for (int i = 0; i < 8; i++) iv[4 + i] = static_cast<uint8_t>(n_ >> (8 * i));
  int len = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, enc ? 1 : 0) <= 0) return Error("cipher setup failed");
  if (!ad.empty() && EVP_CipherUpdate(ctx_, nullptr, &len, reinterpret_cast<const uint8_t*>(ad.data()), static_cast<int>(ad.size())) <= 0)
    return Error("cipher failed");
  if (enc) {
    if (n > 0 && EVP_CipherUpdate(ctx_, buf, &len, buf, static_cast<int>(n)) <= 0) return Error("encryption failed");
    if (EVP_CipherFinal_ex(ctx_, buf + n, &len) <= 0) return Error("encryption failed");
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, buf + n) <= 0) return Error("encryption failed");
  } else {
    // The last 16 bytes are the tag, set before the final check; exactly 16 bytes is an empty
    // plaintext.
    if (n < kTagSize) return Error("message too short");
    size_t m = n - kTagSize;
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, buf + m) <= 0) return Error("decryption failed");
    if (m > 0 && EVP_CipherUpdate(ctx_, buf, &len, buf, static_cast<int>(m)) <= 0) return Error("decryption failed");
    if (EVP_CipherFinal_ex(ctx_, buf + m, &len) <= 0) {
      wipe(buf, m);  // never hand out unauthenticated plaintext
      return Error("message authentication failed");
    }
  }
  // Only success advances the counter, so a failed check leaves the nonce unchanged.
  n_++;
  return Error();
}

Error CipherState::encrypt(std::string_view ad, uint8_t* buf, size_t n) { return crypt(true, ad, buf, n); }
Error CipherState::decrypt(std::string_view ad, uint8_t* buf, size_t n) { return crypt(false, ad, buf, n); }

Handshake::Handshake(Role role, const KeyPair& s, std::string_view prologue) : role_(role), s_(s) {
  static_assert(sizeof kProtocolName - 1 > 32, "a name longer than the hash is hashed");
  // The name exceeds 32 bytes, so h starts as its hash; ck starts equal to h, and the prologue is
  // then mixed in, so both sides must use the same one.
  h_ = blake2s(reinterpret_cast<const uint8_t*>(kProtocolName), sizeof kProtocolName - 1);
  ck_ = h_;
  mixHash(reinterpret_cast<const uint8_t*>(prologue.data()), prologue.size());
}

Handshake::~Handshake() {
  wipe(s_.priv.data(), s_.priv.size());
  if (e_) wipe(e_->priv.data(), e_->priv.size());
  wipe(ck_.data(), ck_.size());
}

Handshake Handshake::initiator(const KeyPair& s, const Key& rs, std::string_view prologue) {
  Handshake hs(Role::kInitiator, s, prologue);
  hs.rs_ = rs;
  hs.mixHash(rs.data(), rs.size());  // pre-message: <- s
  return hs;
}

Handshake Handshake::responder(const KeyPair& s, std::string_view prologue) {
  Handshake hs(Role::kResponder, s, prologue);
  // The responder hashes its own static key, the same bytes the initiator mixes in as rs, so both
  // h values agree before the first message.
  hs.mixHash(s.pub.data(), s.pub.size());
  return hs;
}

void Handshake::mixHash(const uint8_t* data, size_t n) { h_ = blake2s(h_.data(), h_.size(), data, n); }

// ck_ advances, and the second output keys cs_ with a zero nonce.
void Handshake::mixKey(const Key& ikm) {
  Key k{};
  hkdf2(ck_, ikm.data(), ikm.size(), ck_, k);
  cs_.initializeKey(k);
  wipe(k.data(), k.size());
}

Error Handshake::mixDH(const Key& priv, const Key& pub) {
  auto shared = dh(priv, pub);
  if (!shared.ok()) return shared.error();
  mixKey(*shared);
  wipe(shared->data(), shared->size());
  return Error();
}

// Without a key the plaintext is appended as is; with one it is encrypted in place with h as
// associated data, and a tag is appended. The bytes added to out are hashed, as the reader hashes
// what it receives, keeping both h values equal.
void Handshake::encryptAndHash(std::string_view plain, std::string& out) {
  size_t at = out.size();
  out.append(plain);
  if (cs_.hasKey()) {
    out.resize(out.size() + kTagSize);
    cs_.encrypt(std::string_view(reinterpret_cast<const char*>(h_.data()), h_.size()),
                reinterpret_cast<uint8_t*>(out.data() + at), plain.size());
  }
  mixHash(reinterpret_cast<const uint8_t*>(out.data() + at), out.size() - at);
}

Error Handshake::decryptAndHash(std::string_view cipher, std::string& out) {
  out.assign(cipher);
  if (cs_.hasKey()) {
    if (Error err = cs_.decrypt(std::string_view(reinterpret_cast<const char*>(h_.data()), h_.size()),
                                reinterpret_cast<uint8_t*>(out.data()), out.size()))
      return err;
    out.resize(out.size() - kTagSize);
  }
  mixHash(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size());
  return Error();
}

// step_ counts finished messages: the initiator writes at 0 and reads at 1, the responder reads at
// 0 and writes at 1. Any other call fails without changing state.
Result<std::string> Handshake::writeMessage(std::string_view payload) {
  if (role_ == Role::kInitiator && step_ == 0) return writeFirst(payload);
  if (role_ == Role::kResponder && step_ == 1) return writeSecond(payload);
  return Error("handshake: not this side's turn to write");
}

Result<std::string> Handshake::readMessage(std::string_view msg) {
  if (role_ == Role::kResponder && step_ == 0) return readFirst(msg);
  if (role_ == Role::kInitiator && step_ == 1) return readSecond(msg);
  return Error("handshake: not this side's turn to read");
}

// -> e, es, s, ss
Result<std::string> Handshake::writeFirst(std::string_view payload) {
  if (!e_) {
    auto e = generateKeyPair();
    if (!e.ok()) return e.error();
    e_ = *e;
  }
  // Layout: 32-byte ephemeral key, the encrypted static key (32 + 16), then the encrypted payload
  // with its tag.
  std::string out(reinterpret_cast<const char*>(e_->pub.data()), 32);
  mixHash(e_->pub.data(), 32);
  if (Error err = mixDH(e_->priv, rs_)) return err;
  encryptAndHash(std::string_view(reinterpret_cast<const char*>(s_.pub.data()), 32), out);
  if (Error err = mixDH(s_.priv, rs_)) return err;
  encryptAndHash(payload, out);
  step_ = 1;
  return out;
}

Result<std::string> Handshake::readFirst(std::string_view msg) {
  // An empty payload still carries a tag, so 32 + 48 + 16 = 96 bytes is the shortest valid
  // message.
  if (msg.size() < 32 + 32 + kTagSize + kTagSize) return Error("handshake: first message too short");
  std::memcpy(re_.data(), msg.data(), 32);
  mixHash(re_.data(), 32);
  if (Error err = mixDH(s_.priv, re_)) return err;
  std::string rs;
  // substr(32, 48) is the encrypted static key; its plaintext becomes rs_, later given by
  // remoteStatic().
  if (Error err = decryptAndHash(msg.substr(32, 32 + kTagSize), rs)) return wrap(err, "handshake");
  std::memcpy(rs_.data(), rs.data(), 32);
  if (Error err = mixDH(s_.priv, rs_)) return err;
  std::string payload;
  if (Error err = decryptAndHash(msg.substr(32 + 32 + kTagSize), payload)) return wrap(err, "handshake");
  step_ = 1;
  return payload;
}

// <- e, ee, se
Result<std::string> Handshake::writeSecond(std::string_view payload) {
  if (!e_) {
    auto e = generateKeyPair();
    if (!e.ok()) return e.error();
    e_ = *e;
  }
  std::string out(reinterpret_cast<const char*>(e_->pub.data()), 32);
  mixHash(e_->pub.data(), 32);
  // The responder's ephemeral key is combined with the initiator's ephemeral key, then its static
  // key: the same pairs readSecond forms from the other end.
  if (Error err = mixDH(e_->priv, re_)) return err;
  if (Error err = mixDH(e_->priv, rs_)) return err;
  encryptAndHash(payload, out);
  step_ = 2;
  return out;
}

Result<std::string> Handshake::readSecond(std::string_view msg) {
  if (msg.size() < 32 + kTagSize) return Error("handshake: second message too short");
  std::memcpy(re_.data(), msg.data(), 32);
  mixHash(re_.data(), 32);
  if (Error err = mixDH(e_->priv, re_)) return err;
  if (Error err = mixDH(s_.priv, re_)) return err;
  std::string payload;
  if (Error err = decryptAndHash(msg.substr(32), payload)) return wrap(err, "handshake");
  step_ = 2;
  return payload;
}

void Handshake::split(CipherState& send, CipherState& recv) {
  Key k1{}, k2{};
  // Both keys come from the final ck with empty input; the initiator sends with the first and the
  // responder receives with it, so each side's send key is the other's receive key.
  hkdf2(ck_, nullptr, 0, k1, k2);
  if (role_ == Role::kInitiator) {
    send.initializeKey(k1);
    recv.initializeKey(k2);
  } else {
    send.initializeKey(k2);
    recv.initializeKey(k1);
  }
  wipe(k1.data(), k1.size());
  wipe(k2.data(), k2.size());
}

}  // namespace tr::privnet
