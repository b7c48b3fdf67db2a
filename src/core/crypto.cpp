/*
 * Wraps OpenSSL in functions that take and return byte containers: random bytes, Ed25519
 * signatures, two key derivations, HMAC and SHA-256, P-256 key agreement and AES-256-GCM. OpenSSL
 * objects are freed by smart pointers or by the destructors of EcdhP256 and AesGcm, so an early
 * return releases what was made so far. Where a Result is returned, failures become an Error,
 * mostly with text taken from OpenSSL's error queue by sslErr. AesGcm sets its key once in make(),
 * and seal() and open() then change only the nonce.
 */
#include "core/crypto.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <utility>

namespace orvik::crypto {

// Takes the oldest entry off this thread's OpenSSL error queue and leaves later ones there. With
// an empty queue, as when a length check here failed and not OpenSSL itself, the text is just
// `what`.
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

// The seed is the whole secret and the public key is computed from it. The private key returned is
// the seed followed by the public key, 32 + 32 = 64 bytes, the length ed25519Sign insists on.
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
  // Only the seed, bytes 0 to 31, goes in. OpenSSL derives the public key from it again, so the
  // second half does not influence the signature.
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv64.data(), 32), EVP_PKEY_free);
  if (!key) return Error(sslErr("ed25519"));
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; the message must then be
  // passed whole in one EVP_DigestSign call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return Error(sslErr("ed25519"));
  Bytes sig(64);
  size_t siglen = 64;
  if (EVP_DigestSign(ctx.get(), sig.data(), &siglen, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
    return Error(sslErr("ed25519"));
  return sig;
}

// A wrong length, an unusable key and a signature that does not match all give false, so the
// caller cannot tell them apart.
bool ed25519Verify(const Bytes& pub32, const std::string& msg, const Bytes& sig64) {
  if (pub32.size() != 32 || sig64.size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub32.data(), 32), EVP_PKEY_free);
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because OpenSSL may report an error as a negative number, which would count as
  // true in a plain test.
  return EVP_DigestVerify(ctx.get(), sig64.data(), 64, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

static const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Runs extract and expand in one derive call, the KDF's default mode. HKDF yields at most 255
// blocks of 32 bytes, so a `len` above 8160 ends in an error.
Result<Bytes> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t len) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return Error(sslErr("hkdf"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return Error(sslErr("hkdf"));
  // Room for four parameters and the end mark. Without a salt the end mark moves up to index 3,
  // which is why `n` counts the entries.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size());
  // An empty salt is the RFC's default (HashLen zero bytes), which is what the KDF does without one.
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(len);
  if (EVP_KDF_derive(ctx.get(), out.data(), len, params) != 1) return Error(sslErr("hkdf"));
  return out;
}

// The cost grows with `iterations` and with each 32 bytes of output begun: a `len` of 64 takes
// twice the work of 32. The calling thread is busy until it is done.
Result<Bytes> pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t len) {
  Bytes out(len);
  static const char kEmpty = 0;
  // An empty view may have a null data pointer, so the call gets a real address together with
  // length 0.
  const char* sp = salt.empty() ? &kEmpty : salt.data();
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(sp),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(len), out.data()) != 1)
    return Error(sslErr("pbkdf2"));
  return out;
}

Bytes hmacSha256(std::string_view key, std::string_view data) {
  Bytes out(32);
  unsigned int n = 32;
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : u8(key), static_cast<int>(key.size()), data.empty() ? &kEmpty : u8(data),
       data.size(), out.data(), &n);
  return out;
}

// The result is the raw digest, not hex. It may contain zero bytes, so use its size and never
// treat it as a C string.
std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 32;
  static const unsigned char kEmpty = 0;
  EVP_Digest(data.empty() ? &kEmpty : u8(data), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n,
             EVP_sha256(), nullptr);
  return out;
}

// ---- ECDH P-256 ----

Result<EcdhP256> EcdhP256::generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) return Error(sslErr("ecdh: key generation"));
  EcdhP256 e;
  // The key is handed to `e` before the checks below, so its destructor frees the key when they
  // fail.
  e.key_ = k;
  // An uncompressed P-256 point is the byte 0x04 and two coordinates of 32 bytes: 1 + 32 + 32 =
  // 65.
  e.pub_.resize(65);
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, e.pub_.data(), e.pub_.size(), &len) != 1 ||
      len != 65 || e.pub_[0] != 0x04)
    return Error(sslErr("ecdh: public key"));
  return e;
}

// The source's pointer becomes null, so its destructor does not free the key a second time.
EcdhP256::EcdhP256(EcdhP256&& o) noexcept : key_(std::exchange(o.key_, nullptr)), pub_(std::move(o.pub_)) {}
EcdhP256& EcdhP256::operator=(EcdhP256&& o) noexcept {
  // Without this test a move onto itself would free the key and then keep the dangling pointer.
  if (this != &o) {
    if (key_) EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
    key_ = std::exchange(o.key_, nullptr);
    pub_ = std::move(o.pub_);
  }
  return *this;
}
EcdhP256::~EcdhP256() {
  if (key_) EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

// Builds a public key from the peer's point, checks it, and derives with our private key. The
// result is the shared point's x coordinate as it is, unhashed, so it should go through a key
// derivation such as hkdfSha256 before use as a key.
Result<Bytes> EcdhP256::sharedSecret(std::string_view peerPoint) const {
  // Only the uncompressed form is accepted, as the peer sends it.
  if (peerPoint.size() != 65 || static_cast<uint8_t>(peerPoint[0]) != 0x04) return Error("ecdh: invalid public key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1) return Error(sslErr("ecdh"));
  OSSL_PARAM params[3];
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0);
  params[1] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(peerPoint.data()), 65);
  params[2] = OSSL_PARAM_construct_end();
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || !raw) {
    // A bad point is the peer's doing and gets a fixed message. Its queue entries are dropped,
    // because sslErr reads the oldest one and would otherwise blame a later, unrelated failure on
    // them.
    ERR_clear_error();
    return Error("ecdh: invalid public key");
  }
  PKey peer(raw, EVP_PKEY_free);
  // fromdata decodes the point; the check makes sure it lies on the curve.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> chk(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!chk || EVP_PKEY_public_check(chk.get()) != 1) {
    ERR_clear_error();
    return Error("ecdh: invalid public key");
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<EVP_PKEY*>(key_), nullptr), EVP_PKEY_CTX_free);
  if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1)
    return Error(sslErr("ecdh"));
  // The first derive call, without a buffer, only asks for the size needed; the second writes the
  // secret and sets `len` to the bytes written.
  size_t len = 0;
  if (EVP_PKEY_derive(dctx.get(), nullptr, &len) != 1) return Error(sslErr("ecdh"));
  Bytes secret(len);
  if (EVP_PKEY_derive(dctx.get(), secret.data(), &len) != 1) return Error(sslErr("ecdh"));
  secret.resize(len);
  return secret;
}

// ---- AES-256-GCM ----

struct AesGcm::Ctx {
  // One context for each direction, so sealing and opening do not disturb each other's state. Two
  // seal() calls on one object still share `enc` and must not overlap.
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Ctx() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

static EVP_CIPHER* aes256gcm() {
  // Fetched once: the implicit fetch behind EVP_aes_256_gcm() would repeat the lookup per init.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

Result<AesGcm> AesGcm::make(std::string_view key32) {
  if (key32.size() != 32) return Error("aes-gcm: key must be 32 bytes");
  if (!aes256gcm()) return Error(sslErr("aes-gcm"));
  AesGcm g;
  g.c_ = std::make_unique<Ctx>();
  g.c_->enc = EVP_CIPHER_CTX_new();
  g.c_->dec = EVP_CIPHER_CTX_new();
  // Sets cipher and key without a nonce. The contexts keep the key schedule, so later calls can
  // pass null for both.
  if (!g.c_->enc || !g.c_->dec || EVP_EncryptInit_ex2(g.c_->enc, aes256gcm(), u8(key32), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(g.c_->dec, aes256gcm(), u8(key32), nullptr, nullptr) != 1)
    return Error(sslErr("aes-gcm"));
  return g;
}

// These are defined here, where Ctx is complete, since destroying the pointer to it needs the full
// type. A moved-from object has no contexts and must not seal or open.
AesGcm::AesGcm() = default;
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

// Appends the ciphertext and then the tag, keeping what `out` already holds: with 10 bytes there
// and 100 of plain text, the ciphertext fills 10 to 109 and the tag starts at 110. The nonce is 12
// bytes, GCM's default, and must never repeat under the same key, or both secrecy and authenticity
// are lost.
bool AesGcm::seal(const uint8_t* nonce, std::string_view plain, std::string& out) {
  auto* ctx = c_->enc;
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1) return false;
  size_t base = out.size();
  out.resize(base + plain.size() + kTag);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + base);
  int n = 0, m = 0;
  if (!plain.empty() && EVP_EncryptUpdate(ctx, dst, &n, u8(plain), static_cast<int>(plain.size())) != 1) return false;
  // GCM adds no padding, so this writes no bytes, but it completes the tag, which can be read only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx, dst + n, &m) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, dst + plain.size()) == 1;
}

// Replaces the contents of `out`, unlike seal(), which appends. Input of exactly kTag bytes is an
// empty message whose tag is still checked.
bool AesGcm::open(const uint8_t* nonce, std::string_view sealed, std::string& out) {
  if (sealed.size() < kTag) return false;
  auto* ctx = c_->dec;
  size_t n = sealed.size() - kTag;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) != 1) return false;
  out.resize(n);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int a = 0, b = 0;
  if (n && EVP_DecryptUpdate(ctx, dst, &a, u8(sealed), static_cast<int>(n)) != 1) return false;
  // The expected tag must be in place before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, const_cast<char*>(sealed.data() + n)) != 1) return false;
  if (EVP_DecryptFinal_ex(ctx, dst + a, &b) != 1) {
    // The text was decrypted before its tag was checked, so it is dropped on a mismatch and the
    // caller does not receive unauthenticated bytes.
    out.clear();
    return false;
  }
  return true;
}

}  // namespace orvik::crypto
