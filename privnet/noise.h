// The link's handshake, Noise_IK_25519_ChaChaPoly_BLAKE2s (revision 34), and
// the transport ciphers it splits into. Pure computation: the caller moves
// the messages. The dialler is the initiator and must know the peer's static
// key; the responder learns the initiator's key from the first message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "privnet/keys.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tr::privnet {

constexpr size_t kTagSize = 16;
constexpr size_t kMaxNoiseMessage = 65535;

// ChaCha20-Poly1305 with the message counter as nonce. Not thread-safe: one
// per direction of a link.
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&& o) noexcept;
  CipherState& operator=(CipherState&& o) noexcept;

  void initializeKey(const Key& k);
  bool hasKey() const { return hasKey_; }
  uint64_t nonce() const { return n_; }
  // Tests only: moves the counter, as after that many messages.
  void setNonce(uint64_t n) { n_ = n; }

  // Encrypts n bytes at buf in place and appends the tag (buf needs n + 16 bytes).
  Error encrypt(std::string_view ad, uint8_t* buf, size_t n);
  // Decrypts n bytes (the tag included) in place; the plaintext is n - 16 bytes.
  // A failed check leaves the counter as it was.
  Error decrypt(std::string_view ad, uint8_t* buf, size_t n);

 private:
  Error crypt(bool enc, std::string_view ad, uint8_t* buf, size_t n);
  Key k_{};
  bool hasKey_ = false;
  uint64_t n_ = 0;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

class Handshake {
 public:
  enum class Role { kInitiator, kResponder };

  // The initiator knows the responder's static key; the responder does not.
  static Handshake initiator(const KeyPair& s, const Key& rs, std::string_view prologue);
  static Handshake responder(const KeyPair& s, std::string_view prologue);
  ~Handshake();
  Handshake(Handshake&&) noexcept = default;

  // Tests only: a fixed ephemeral key instead of a fresh one.
  void setEphemeral(const KeyPair& e) { e_ = e; }

  // The next message of the pattern, carrying payload.
  Result<std::string> writeMessage(std::string_view payload);
  // Reads the peer's next message; gives its payload.
  Result<std::string> readMessage(std::string_view msg);

  bool complete() const { return step_ == 2; }
  Role role() const { return role_; }
  const Key& remoteStatic() const { return rs_; }
  const Key& handshakeHash() const { return h_; }

  // After completion: the ciphers for sending and receiving from this side.
  void split(CipherState& send, CipherState& recv);

 private:
  Handshake(Role role, const KeyPair& s, std::string_view prologue);
  void mixHash(const uint8_t* data, size_t n);
  void mixKey(const Key& ikm);
  Error mixDH(const Key& priv, const Key& pub);
  void encryptAndHash(std::string_view plain, std::string& out);
  Error decryptAndHash(std::string_view cipher, std::string& out);
  Result<std::string> writeFirst(std::string_view payload);
  Result<std::string> readFirst(std::string_view msg);
  Result<std::string> writeSecond(std::string_view payload);
  Result<std::string> readSecond(std::string_view msg);

  Role role_;
  int step_ = 0;  // messages done
  KeyPair s_;
  std::optional<KeyPair> e_;
  Key rs_{}, re_{};
  Key ck_{}, h_{};
  CipherState cs_;
};

}  // namespace tr::privnet
