/*
 * Wraps OpenSSL 3 calls for one end of an encrypted session. The pieces can be chained:
 * p256SharedSecret yields 32 bytes that can feed hkdfSha256, a 32-byte result of that can key a
 * Gcm, and counterNonce can fill the nonce for seal. Functions returning a Result report failure
 * with text, mostly built by sslErr, while signature checks and Gcm::open reduce failure to false
 * or nullopt. The free functions keep no key state between calls, but a Gcm carries its cipher
 * context from message to message.
 */
#include "sim/device_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstring>

namespace orvik::sim {

namespace {

// Reports the oldest entry of OpenSSL's per-thread error queue, then drops the rest so that a
// later failure does not pick up stale text. With an empty queue, as when only a length test
// failed, the result is just `what`.
std::string sslErr(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<EcKeyPair> p256Generate() {
  EcKeyPair kp;
  kp.key.reset(EVP_EC_gen("P-256"));
  if (!kp.key) return Error(sslErr("p256 keygen"));
  unsigned char buf[65];
  size_t len = 0;
  // An uncompressed point is 1 + 32 + 32 = 65 bytes starting with 0x04. A compressed one would be
  // 33 bytes starting with 0x02 or 0x03, and is refused here.
  if (EVP_PKEY_get_octet_string_param(kp.key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf, &len) != 1 ||
      len != 65 || buf[0] != 0x04)
    return Error(sslErr("p256 public key"));
  kp.pub65.assign(reinterpret_cast<char*>(buf), len);
  return kp;
}

Result<std::string> p256SharedSecret(const EcKeyPair& mine, std::string_view peerPub65) {
  if (peerPub65.size() != 65 || static_cast<uint8_t>(peerPub65[0]) != 0x04)
    return Error("peer key is not an uncompressed P-256 point");
  PKeyCtxPtr fctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!fctx || EVP_PKEY_fromdata_init(fctx.get()) != 1) return Error(sslErr("p256 peer"));
  // OpenSSL's name for the curve that p256Generate calls P-256. It is a mutable array because the
  // parameter constructor takes a plain char*; the size 0 passed below makes it measure the string
  // itself.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(peerPub65.data()),
                                        peerPub65.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(fctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || !raw)
    return Error(sslErr("p256 peer point"));
  PKeyPtr peer(raw);
  // The peer's point is validated before the private key is combined with it, since ECDH with a
  // point off the curve can reveal bits of that key.
  PKeyCtxPtr chk(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
  if (!chk || EVP_PKEY_public_check(chk.get()) != 1) return Error(sslErr("p256 peer point"));
  PKeyCtxPtr dctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.key.get(), nullptr));
  if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1)
    return Error(sslErr("ecdh"));
  // The first derive call has no buffer and only asks for the size; the second writes the secret.
  size_t len = 0;
  if (EVP_PKEY_derive(dctx.get(), nullptr, &len) != 1 || len != 32) return Error(sslErr("ecdh"));
  std::string out(len, '\0');
  if (EVP_PKEY_derive(dctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32)
    return Error(sslErr("ecdh"));
  return out;
}

Result<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Error(sslErr("hkdf"));
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be released before the
  // derivation.
  EVP_KDF_free(kdf);
  if (!ctx) return Error(sslErr("hkdf"));
  char digest[] = "SHA256";
  // An empty salt must still be passed explicitly so that HKDF uses a zero-length salt.
  static const char zero = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<char*>(salt.empty() ? &zero : salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<char*>(info.empty() ? &zero : info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  // HKDF-SHA256 can expand to at most 255 blocks of 32 bytes, so a len above 8160 ends in the
  // error return below.
  std::string out(len, '\0');
  int rc = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), len, params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return Error(sslErr("hkdf"));
  return out;
}

Result<std::string> pbkdf2Sha256(std::string_view password, std::string_view salt, int iters) {
  std::string out(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), u8(salt), static_cast<int>(salt.size()),
                        iters, EVP_sha256(), 32, reinterpret_cast<unsigned char*>(out.data())) != 1)
    return Error(sslErr("pbkdf2"));
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[32];
  unsigned int len = 0;
  // An empty view may hold a null pointer, so a real address with length zero stands in for an
  // empty key.
  static const char zero = 0;
  HMAC(EVP_sha256(), key.empty() ? &zero : key.data(), static_cast<int>(key.size()), u8(data), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// Unequal lengths return at once, so timing can show a length mismatch; equal lengths are compared
// without stopping at the first differing byte.
bool sameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ed25519VerifySig(std::string_view pub32, std::string_view msg, std::string_view sig64) {
  if (pub32.size() != 32 || sig64.size() != 64) return false;
  PKeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(pub32), 32));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx, u8(sig64), 64, u8(msg), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // A rejected signature can leave entries in the error queue, which a later sslErr would
  // otherwise report as its own.
  ERR_clear_error();
  return ok;
}

Result<std::unique_ptr<Gcm>> Gcm::create(std::string_view key32, bool encrypt) {
  if (key32.size() != 32) return Error("gcm: key must be 32 bytes");
  std::unique_ptr<Gcm> g(new Gcm());
  g->ctx_ = EVP_CIPHER_CTX_new();
  if (!g->ctx_) return Error(sslErr("gcm"));
  // The nonce is left null because seal and open set it for each message. The direction is fixed
  // here: seal belongs to a context made with encrypt true, open to one made with false.
  int rc = encrypt ? EVP_EncryptInit_ex(g->ctx_, EVP_aes_256_gcm(), nullptr, u8(key32), nullptr)
                   : EVP_DecryptInit_ex(g->ctx_, EVP_aes_256_gcm(), nullptr, u8(key32), nullptr);
  if (rc != 1) return Error(sslErr("gcm"));
  return g;
}

Gcm::~Gcm() { EVP_CIPHER_CTX_free(ctx_); }

// The caller must never repeat a nonce under one key, because GCM then loses both secrecy and
// authenticity. For 100 bytes of plaintext the result is 128 bytes: nonce at 0, ciphertext at 12,
// tag at 112.
std::string Gcm::seal(const uint8_t nonce[12], std::string_view plaintext) {
  std::string out(12 + plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(o, nonce, 12);
  int len = 0;
  // The key schedule stays in the context; only the nonce changes per message.
  EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce);
  if (!plaintext.empty()) EVP_EncryptUpdate(ctx_, o + 12, &len, u8(plaintext), static_cast<int>(plaintext.size()));
  int fin = 0;
  EVP_EncryptFinal_ex(ctx_, o + 12 + len, &fin);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + plaintext.size());
  return out;
}

std::optional<std::string> Gcm::open(std::string_view sealed) {
  // 12 bytes of nonce and 16 of tag are the minimum; exactly 28 bytes is a valid message with
  // empty plaintext.
  if (sealed.size() < 28) return std::nullopt;
  size_t n = sealed.size() - 28;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* in = u8(sealed);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, in) != 1) return std::nullopt;
  if (n && EVP_DecryptUpdate(ctx_, o, &len, in + 12, static_cast<int>(n)) != 1) return std::nullopt;
  unsigned char tag[16];
  std::memcpy(tag, in + 12 + n, 16);
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) return std::nullopt;
  int fin = 0;
  // The update has already written plaintext into out, but only this call checks the tag, so
  // nothing may be returned before it succeeds.
  if (EVP_DecryptFinal_ex(ctx_, o + len, &fin) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

void counterNonce(uint64_t n, uint8_t out[12]) {
  out[0] = out[1] = out[2] = out[3] = 0;
  // The most significant byte goes first: n = 258 puts 1 in out[10] and 2 in out[11], leaving the
  // rest zero.
  for (int i = 0; i < 8; i++) out[4 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
}

}  // namespace orvik::sim
