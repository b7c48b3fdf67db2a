#pragma once
// Every cryptographic primitive of the program, over OpenSSL 3.
#include <string>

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

}  // namespace orvik::crypto
