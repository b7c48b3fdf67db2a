/*
 * Plays the viewer's half of a remote session through blocking calls that pump a private
 * io_context until a handler sets a flag or a deadline passes. Viewer::connect opens signalling
 * and then the relay, awaitChallenge stores the device's challenge, and answer turns it into two
 * AES keys plus the proofs. Those three must run in that order before sealed traffic can work.
 * From then on sendSealed encrypts under a rising counter, while next opens what arrives and
 * rebuilds images from their parts; waitFor and waitImage filter what next returns.
 */
#include "mini_viewer.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <boost/asio/connect.hpp>

#include <cstring>

#include "core/text.h"

namespace simtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- crypto (viewer side) ----

std::string b64(const std::string& s) { return orvik::b64Encode(s.data(), s.size()); }
std::optional<std::string> unb64(const std::string& s) { return orvik::b64Decode(s); }

static std::string rnd(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// HKDF with SHA-256, cut to 32 bytes to fit an AES-256 key. Different info strings give
// independent keys from the same secret and salt.
static std::string hkdf(const std::string& ikm, const std::string& salt, const std::string& info) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::string out(32, '\0');
  // Goes in as the room in out and comes back as the number of bytes derived.
  size_t len = 32;
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(ikm.data()), static_cast<int>(ikm.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()), static_cast<int>(info.size()));
  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &len);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Returns nonce (12 bytes), ciphertext and tag (16 bytes) in one string, so 5 bytes of text become
// 33. A counter must not repeat under the same key, because GCM loses its protection when a nonce
// is reused.
static std::string gcmSeal(const std::string& key, uint64_t ctr, const std::string& pt) {
  unsigned char nonce[12] = {0};
  // Four zero bytes, then the counter in big-endian order: 258 puts 1 in byte 10 and 2 in byte 11.
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<unsigned char>(ctr >> (56 - 8 * i));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce);
  std::string out(12 + pt.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(o, nonce, 12);
  int len = 0, fin = 0;
  EVP_EncryptUpdate(c, o + 12, &len, reinterpret_cast<const unsigned char*>(pt.data()), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(c, o + 12 + len, &fin);
  // The tag exists only after the final call. GCM adds no padding, so it belongs right after
  // pt.size() bytes of ciphertext.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + 12 + pt.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Reverses gcmSeal, taking the nonce from the first 12 bytes. Input below 28 bytes cannot hold
// nonce and tag; exactly 28 is a valid empty message.
static std::optional<std::string> gcmOpen(const std::string& key, const std::string& sealed) {
  if (sealed.size() < 28) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t n = sealed.size() - 28;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), in);
  std::string out(n, '\0');
  int len = 0, fin = 0;
  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, in + 12, static_cast<int>(n));
  unsigned char tag[16];
  std::memcpy(tag, in + 12 + n, 16);
  // The expected tag has to be set before the final call, which does the comparison.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag);
  int ok = EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin);
  EVP_CIPHER_CTX_free(c);
  // Until the final call succeeds the bytes in out are unauthenticated, so a mismatch discards
  // them.
  if (ok != 1) return std::nullopt;
  return out;
}

// PBKDF2 stretches the passcode into an HMAC key, and the HMAC covers the transcript. The proof
// therefore holds for one nonce and one pair of public keys only.
static std::string proof(const std::string& passcode, const std::string& saltB64, int iters, const std::string& transcript) {
  std::string salt = unb64(saltB64).value_or("");
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(passcode.data(), static_cast<int>(passcode.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), iters, EVP_sha256(), 32, key);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(transcript.data()), transcript.size(), mac, &len);
  return b64(std::string(reinterpret_cast<char*>(mac), len));
}

// The private half is the 32-byte seed followed by the 32-byte public key, 64 bytes in all; the
// public half is returned as Base64.
std::pair<std::string, std::string> ed25519Pair() {
  std::string seed = rnd(32);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), 32);
  unsigned char pub[32];
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, pub, &len);
  EVP_PKEY_free(k);
  std::string p(reinterpret_cast<char*>(pub), 32);
  return {b64(p), seed + p};
}

static std::string ed25519Sign(const std::string& priv64, const std::string& msg) {
  // Only the seed, the first 32 bytes, is read; OpenSSL derives the public key from it again.
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(priv64.data()), 32);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest must be null and the message is signed in one
  // call.
  EVP_DigestSignInit(c, nullptr, nullptr, nullptr, k);
  unsigned char sig[64];
  size_t len = 64;
  EVP_DigestSign(c, sig, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(c);
  EVP_PKEY_free(k);
  return std::string(reinterpret_cast<char*>(sig), 64);
}

// ---- WsClient ----

WsClient::WsClient() = default;
// A read left pending by a timeout has a handler that points at this object, so it is cancelled
// while the members still exist.
WsClient::~WsClient() { close(); }

// Runs handlers one at a time until one of them sets done, which is why done is a reference. False
// means the deadline came first; the operation itself is not cancelled.
bool WsClient::runUntil(bool& done, Clock::time_point deadline) {
  while (!done) {
    // An io_context that ran out of work stays stopped and would run nothing more without a
    // restart.
    if (ioc_.stopped()) ioc_.restart();
    // Zero handlers can mean no work as well as no time left, so the clock decides.
    if (ioc_.run_one_until(deadline) == 0 && Clock::now() >= deadline) break;
  }
  return done;
}

bool WsClient::open(const std::string& addr, const std::string& target, const Headers& headers, ms limit) {
  auto deadline = Clock::now() + limit;
  auto colon = addr.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)), static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(ioc_);
  beast::error_code ec;
  beast::get_lowest_layer(*ws_).socket().connect(ep, ec);
  if (ec) return false;
  // Raises the limit for one incoming message to 64 MiB (64 * 2^20 bytes).
  ws_->read_message_max(64u << 20);
  ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
    for (auto& [k, v] : headers) r.set(k, v);
  }));
  websocket::response_type res;
  bool done = false;
  beast::error_code hec;
  // The handler writes to locals of this function. On a timeout close() cancels the handshake and
  // runs the handler before they go out of scope.
  ws_->async_handshake(res, addr, target, [&](beast::error_code e) {
    hec = e;
    done = true;
  });
  if (!runUntil(done, deadline)) {
    close();
    return false;
  }
  // Stored before the error check, so a refused upgrade still reports its HTTP status, such as
  // 503.
  status_ = res.result_int();
  if (hec) {
    closed_ = true;
    return false;
  }
  return true;
}

std::optional<WsClient::Msg> WsClient::read(ms limit) {
  if (closed_ || !ws_) return std::nullopt;
  // Beast allows one read at a time. After a timeout reading_ stays true, and the next call waits
  // for that same read instead of starting another.
  if (!reading_) {
    reading_ = true;
    readDone_ = false;
    ws_->async_read(buf_, [this](beast::error_code e, size_t) {
      readEc_ = e;
      readDone_ = true;
    });
  }
  if (!runUntil(readDone_, Clock::now() + limit)) return std::nullopt;
  reading_ = false;
  if (readEc_) {
    closed_ = true;
    // Only a close frame from the peer yields a code; a connection that just breaks leaves
    // closeCode_ at 0.
    if (readEc_ == websocket::error::closed) closeCode_ = ws_->reason().code;
    return std::nullopt;
  }
  Msg m;
  m.text = ws_->got_text();
  m.data = beast::buffers_to_string(buf_.data());
  // Without this the next message would be appended to the current one.
  buf_.consume(buf_.size());
  return m;
}

// A pending read may complete while this pumps the io_context. Its result then waits in buf_ and
// readDone_ for the next read().
bool WsClient::write(bool text, const std::string& data, ms limit) {
  if (closed_ || !ws_) return false;
  ws_->text(text);
  bool done = false;
  beast::error_code wec;
  ws_->async_write(asio::buffer(data), [&](beast::error_code e, size_t) {
    wec = e;
    done = true;
  });
  if (!runUntil(done, Clock::now() + limit) || wec) return false;
  return true;
}

void WsClient::close() {
  if (!ws_) return;
  beast::error_code ec;
  // Closes the TCP socket directly, so the peer gets no WebSocket close frame.
  beast::get_lowest_layer(*ws_).socket().close(ec);
  // Let the cancelled operations finish before the stream goes away.
  ioc_.restart();
  ioc_.run_for(ms(50));
  closed_ = true;
  ws_.reset();
}

// ---- Viewer ----

Viewer::~Viewer() {
  if (priv_) EVP_PKEY_free(static_cast<EVP_PKEY*>(priv_));
}

// The relay is open before the device is asked to join it, so the viewer's end is already there
// when the device comes.
bool Viewer::connect(const std::string& addr, const std::string& device, const std::string& orgToken) {
  Headers h;
  if (!orgToken.empty()) h.push_back({"Authorization", "Bearer " + orgToken});
  if (!signal.open(addr, "/ws/viewer", h)) return false;
  for (;;) {  // the greeting
    auto m = signal.read(ms(5000));
    if (!m) return false;
    auto j = orvik::parseJson(m->data);
    if (j && j->is_object() && orvik::str(*j, "type") == "hello") break;
  }
  // Four random bytes make a session id of eight hex digits.
  sid_ = orvik::hexLower(reinterpret_cast<const uint8_t*>(rnd(4).data()), 4);
  if (!relay.open(addr, "/ws/relay?sid=" + sid_ + "&role=viewer", h)) return false;
  Json req = Json::object();
  req["type"] = "relay";
  req["to"] = device;
  req["sid"] = sid_;
  return signal.write(true, orvik::dumpCompact(req));
}

bool Viewer::awaitChallenge(ms limit) {
  // One deadline covers all messages, so skipped notices do not extend the wait.
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto m = relay.read(std::chrono::duration_cast<ms>(deadline - Clock::now()));
    if (!m) return false;
    if (!m->text) continue;
    auto j = orvik::parseJson(m->data);
    if (j && j->is_object() && orvik::str(*j, "t") == "challenge") {
      challenge_ = *j;
      return true;
    }
  }
  return false;
}

// Needs the challenge stored by awaitChallenge. The ECDH key pair is made on the first call and
// kept, while the session keys are derived anew each time.
Json Viewer::answer(const std::string& passcode, const std::string& keyPub, const std::string& keyPriv64) {
  if (!priv_) {
    priv_ = EVP_EC_gen("P-256");
    // An uncompressed P-256 point takes 65 bytes: a format byte and two 32-byte coordinates.
    unsigned char buf[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(static_cast<EVP_PKEY*>(priv_), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, 65, &len);
    pubB64_ = b64(std::string(reinterpret_cast<char*>(buf), len));
  }
  std::string hostPub = orvik::str(challenge_, "host_pub");
  std::string nonce = unb64(orvik::str(challenge_, "nonce")).value_or("");
  int iters = static_cast<int>(orvik::integer(challenge_, "iters", 100000));
  if (iters <= 0) iters = 100000;
  // Keys: ECDH with the device's point, HKDF with the nonce as salt, one key per direction.
  std::string hp = unb64(hostPub).value_or("");
  EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY_fromdata_init(fctx);
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, hp.data(), hp.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* peer = nullptr;
  EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(fctx);
  std::string secret(32, '\0');
  if (peer) {
    EVP_PKEY_CTX* d = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(priv_), nullptr);
    size_t len = 32;
    EVP_PKEY_derive_init(d);
    EVP_PKEY_derive_set_peer(d, peer);
    EVP_PKEY_derive(d, reinterpret_cast<unsigned char*>(secret.data()), &len);
    EVP_PKEY_CTX_free(d);
    EVP_PKEY_free(peer);
  }
  // next opens with the first key and sendSealed seals with the second; swapped, no tag would
  // verify.
  openKey_ = hkdf(secret, nonce, "orvik-remote-relay-v1|h2v");
  sealKey_ = hkdf(secret, nonce, "orvik-remote-relay-v1|v2h");

  // The nonce goes in as decoded bytes but both public keys as Base64 text, the viewer's first.
  // Signature and proofs cover exactly this string, so the device must build the same one.
  std::string transcript = nonce + pubB64_ + hostPub;
  Json a = Json::object();
  a["t"] = "auth";
  a["pub"] = pubB64_;
  a["h264"] = false;
  a["vname"] = "sim test";
  if (!keyPub.empty()) {
    a["key"] = keyPub;
    a["sig"] = b64(ed25519Sign(keyPriv64, transcript));
  }
  if (!passcode.empty()) {
    // The same passcode is proven against both salts, giving two different proofs.
    a["a"] = proof(passcode, orvik::str(challenge_, "auto_salt"), iters, transcript);
    a["f"] = proof(passcode, orvik::str(challenge_, "fixed_salt"), iters, transcript);
  }
  return a;
}

bool Viewer::sendPlain(const Json& j) { return relay.write(true, orvik::dumpCompact(j)); }

// The limit applies to the challenge and to the reply separately. A refusal is skipped by waitFor,
// so it also ends in nullopt.
std::optional<Json> Viewer::login(const std::string& addr, const std::string& device, const std::string& passcode,
                                  ms limit) {
  if (!connect(addr, device) || !awaitChallenge(limit)) return std::nullopt;
  if (!sendPlain(answer(passcode))) return std::nullopt;
  return waitFor("auth_ok", limit);
}

// Skips whatever cannot be used (bad JSON, failed tags, unfinished images) until one item is ready
// or the shared deadline passes.
In Viewer::next(ms limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
    if (left.count() <= 0) return In{};
    auto m = relay.read(left);
    if (!m) {
      In in;
      in.kind = relay.closed() ? In::Closed : In::Timeout;
      return in;
    }
    if (m->text) {
      auto j = orvik::parseJson(m->data);
      if (!j || !j->is_object()) continue;
      In in;
      in.kind = In::Plain;
      in.j = *j;
      return in;
    }
    auto pt = gcmOpen(openKey_, m->data);
    // The plaintext starts with a kind byte and a second byte that is not examined here.
    if (!pt || pt->size() < 2) continue;
    uint64_t ctr = 0;
    for (int i = 4; i < 12; i++) ctr = (ctr << 8) | static_cast<uint8_t>(m->data[i]);
    // Recorded for every message that opens, including image parts that never complete a picture.
    ctrsSeen.push_back(ctr);
    uint8_t kind = static_cast<uint8_t>((*pt)[0]);
    std::string payload = pt->substr(2);
    if (kind == 1) {
      auto j = orvik::parseJson(payload);
      if (!j) continue;
      In in;
      in.kind = In::Ctrl;
      in.j = *j;
      in.ctr = ctr;
      return in;
    }
    // An image part has a 14-byte header: a leading 1, number (4 bytes), index, count, width and
    // height (2 each), flags (1). JPEG data follows.
    if (kind != 2 || payload.size() < 14 || payload[0] != 1) continue;
    // Reads n bytes in big-endian order: 2 and 128 give 640.
    auto u = [&](int off, int n) {
      uint32_t v = 0;
      for (int i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(payload[off + i]);
      return v;
    };
    uint32_t seq = u(1, 4);
    int idx = static_cast<int>(u(5, 2)), count = static_cast<int>(u(7, 2));
    if (count == 0 || idx >= count) continue;
    auto& p = partials_[seq];
    // A total of 0 marks a new entry. The first part to arrive, whatever its index, fixes the
    // image's size, flags and part count.
    if (p.total == 0) {
      p.total = count;
      p.w = static_cast<int>(u(9, 2));
      p.h = static_cast<int>(u(11, 2));
      p.flags = static_cast<uint8_t>(payload[13]);
      p.parts.resize(count);
    }
    // Duplicates are ignored, so got counts distinct parts and reaches total only when every slot
    // is filled.
    if (idx >= static_cast<int>(p.parts.size()) || p.parts[idx]) continue;
    p.parts[idx] = payload.substr(14);
    if (++p.got < p.total) continue;
    In in;
    in.kind = In::Picture;
    in.ctr = ctr;
    in.img.seq = seq;
    in.img.w = p.w;
    in.img.h = p.h;
    in.img.flags = p.flags;
    for (auto& part : p.parts) in.img.jpeg += *part;
    // Drops this image and all lower-numbered unfinished ones: with 3, 5 and 6 held, completing 5
    // leaves 6. This invalidates p, so its fields are copied out first.
    partials_.erase(partials_.begin(), partials_.upper_bound(seq));
    return in;
  }
}

// Everything else read on the way, completed pictures included, is discarded.
std::optional<Json> Viewer::waitFor(const std::string& t, ms limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    In in = next(left);
    if (in.kind == In::Timeout || in.kind == In::Closed) return std::nullopt;
    if ((in.kind == In::Plain || in.kind == In::Ctrl) && orvik::str(in.j, "t") == t) return in.j;
  }
}

std::optional<Image> Viewer::waitImage(ms limit, bool still) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<ms>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    In in = next(left);
    if (in.kind == In::Timeout || in.kind == In::Closed) return std::nullopt;
    // Bit 0 of the flags marks a still; pictures of the other sort are discarded.
    if (in.kind == In::Picture && ((in.img.flags & 1) != 0) == still) return in.img;
  }
}

// The counter advances even when the write fails, so no nonce is used twice.
bool Viewer::sendSealed(uint8_t kind, const std::string& payload) {
  std::string pt;
  pt.push_back(static_cast<char>(kind));
  pt.push_back(0);
  pt += payload;
  return relay.write(false, gcmSeal(sealKey_, sendCtr_++, pt));
}

bool Viewer::sendCtrl(const Json& j) { return sendSealed(1, orvik::dumpCompact(j)); }
bool Viewer::sendInput(const Json& j) { return sendSealed(3, orvik::dumpCompact(j)); }

}  // namespace simtest
