#pragma once
// Every cryptographic primitive of the program, over OpenSSL 3.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/text.h"

namespace orvik::crypto {

// Cryptographically secure random bytes.
Result<Bytes> randomBytes(size_t n);

// Ed25519 (RFC 8032, pure). seed32 + pub32 = the 64-byte private key of the key file.
struct Ed25519Pair {
  Bytes pub;   // 32 bytes
  Bytes priv;  // 64 bytes: seed then public key
};
Result<Ed25519Pair> ed25519Generate();
// priv64: seed followed by the public key (only the seed is used for signing).
Result<Bytes> ed25519Sign(const Bytes& priv64, const std::string& msg);
bool ed25519Verify(const Bytes& pub32, const std::string& msg, const Bytes& sig64);

// HKDF with SHA-256 (RFC 5869): `len` bytes of output keying material.
Result<Bytes> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t len);
// PBKDF2 with HMAC-SHA-256 (RFC 8018).
Result<Bytes> pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t len);
// HMAC-SHA-256: 32 bytes.
Bytes hmacSha256(std::string_view key, std::string_view data);
// SHA-256 digest: 32 raw bytes.
std::string sha256(std::string_view data);

// An ephemeral P-256 key pair for ECDH.
class EcdhP256 {
 public:
  static Result<EcdhP256> generate();
  EcdhP256() = default;  // empty; use generate()
  EcdhP256(EcdhP256&&) noexcept;
  EcdhP256& operator=(EcdhP256&&) noexcept;
  ~EcdhP256();
  // The uncompressed point: 0x04, X, Y (65 bytes).
  const Bytes& publicKey() const { return pub_; }
  // The shared secret (the X coordinate, 32 bytes) with the peer's uncompressed point.
  Result<Bytes> sharedSecret(std::string_view peerPoint) const;

 private:
  void* key_ = nullptr;  // EVP_PKEY
  Bytes pub_;
};

// AES-256-GCM with 12-byte nonces and 16-byte tags, no additional data. One context per
// direction is kept and reused, so sealing and opening cost no set-up per message.
class AesGcm {
 public:
  static constexpr size_t kNonce = 12;
  static constexpr size_t kTag = 16;
  static Result<AesGcm> make(std::string_view key32);
  AesGcm();  // empty; use make()
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();
  // Appends ciphertext and tag (plain.size() + 16 bytes) to out.
  bool seal(const uint8_t* nonce, std::string_view plain, std::string& out);
  // Opens ciphertext-with-tag into out (replacing its content); false when it does not verify.
  bool open(const uint8_t* nonce, std::string_view sealed, std::string& out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> c_;
};

}  // namespace orvik::crypto
