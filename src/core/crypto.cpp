#include "core/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace orvik::crypto {

static std::string sslErr(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  if (e) {
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(what) + ": " + buf;
  }
  return what;
}

Result<Bytes> randomBytes(size_t n) {
  Bytes b(n);
  if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1) return Error(sslErr("random source"));
  return b;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Result<Ed25519Pair> ed25519Generate() {
  auto seed = randomBytes(32);
  if (!seed) return seed.err;
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), 32), EVP_PKEY_free);
  if (!key) return Error(sslErr("ed25519"));
  Ed25519Pair p;
  p.pub.resize(32);
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), p.pub.data(), &len) != 1 || len != 32) return Error(sslErr("ed25519"));
  p.priv = *seed;
  p.priv.insert(p.priv.end(), p.pub.begin(), p.pub.end());
  return p;
}

Result<Bytes> ed25519Sign(const Bytes& priv64, const std::string& msg) {
  if (priv64.size() != 64) return Error("ed25519: bad private key length");
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv64.data(), 32), EVP_PKEY_free);
  if (!key) return Error(sslErr("ed25519"));
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return Error(sslErr("ed25519"));
  Bytes sig(64);
  size_t siglen = 64;
  if (EVP_DigestSign(ctx.get(), sig.data(), &siglen, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
    return Error(sslErr("ed25519"));
  return sig;
}

bool ed25519Verify(const Bytes& pub32, const std::string& msg, const Bytes& sig64) {
  if (pub32.size() != 32 || sig64.size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub32.data(), 32), EVP_PKEY_free);
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig64.data(), 64, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

}  // namespace orvik::crypto
