#pragma once
// The device's half of the session cryptography, over OpenSSL 3: an ephemeral P-256 key per
// viewer, ECDH, HKDF-SHA256 per direction, AES-256-GCM sealed messages, PBKDF2 passcode proofs
// and Ed25519 controller-key signatures. Written independently of the viewer's code on purpose:
// the simulated device is the peer that checks the viewer, so it must not share its mistakes.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace orvik::sim {

// Info labels of the two relay keys: the device seals with h2v and opens with v2h.
inline constexpr std::string_view kLabelHostToViewer = "orvik-remote-relay-v1|h2v";
inline constexpr std::string_view kLabelViewerToHost = "orvik-remote-relay-v1|v2h";

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// One ephemeral P-256 key pair.
struct EcKeyPair {
  PKeyPtr key;
  std::string pub65;  // uncompressed point: 0x04, X, Y
};
Result<EcKeyPair> p256Generate();
// The 32-byte shared secret (X coordinate) with the peer's uncompressed point.
Result<std::string> p256SharedSecret(const EcKeyPair& mine, std::string_view peerPub65);

// HKDF (RFC 5869) with SHA-256; returns `len` bytes.
Result<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t len);

// PBKDF2 (RFC 8018) with HMAC-SHA-256, 32-byte output.
Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt, int iters);
std::string hmacSha256(std::string_view key, std::string_view data);

// Constant-time equality of two byte strings.
bool sameBytes(std::string_view a, std::string_view b);

bool ed25519VerifySig(std::string_view pub32, std::string_view msg, std::string_view sig64);

// AES-256-GCM in one direction with a 12-byte nonce and 16-byte tag. Not thread-safe.
class Gcm {
 public:
  static Result<std::unique_ptr<Gcm>> create(std::string_view key32, bool encrypt);
  ~Gcm();
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;
  // nonce || ciphertext || tag
  std::string seal(const uint8_t nonce[12], std::string_view plaintext);
  // Opens nonce || ciphertext || tag; nullopt when the tag does not verify.
  std::optional<std::string> open(std::string_view sealed);

 private:
  Gcm() = default;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// The 12-byte nonce of counter n: four zero bytes, then n as unsigned 64-bit big-endian.
void counterNonce(uint64_t n, uint8_t out[12]);

}  // namespace orvik::sim
