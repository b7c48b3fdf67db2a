/*
 * Turns one WebSocket into a keyed channel and moves messages through it. A connection starts with
 * a fresh key pair and no AES keys; the caller sends pub() to the device as plain text, and
 * derive() turns the device's key and salt into the opener and the sealer. Until then send() fails
 * and readLoop skips binary messages, while text passes in either state. Both send methods wait
 * for the connection's write turn, and readLoop finishes one handler before it reads the next
 * message.
 */
#include "viewer/relay.h"

#include "core/text.h"
#include "viewer/session.h"

namespace orvik::viewer {

// Separate info strings give each direction its own AES key, so the same counter value in both
// directions never means the same nonce under one key.
static constexpr const char* kInfoH2V = "orvik-remote-relay-v1|h2v";  // device to viewer
static constexpr const char* kInfoV2H = "orvik-remote-relay-v1|v2h";  // viewer to device

std::string relayNonce(uint64_t ctr) {
  std::string n(12, '\0');
  // The highest byte goes first: counter 258 becomes ten zero bytes followed by 01 02.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<char>((ctr >> (56 - 8 * i)) & 0xff);
  return n;
}

std::string sealMessage(crypto::AesGcm& sealer, uint64_t ctr, uint8_t kind, uint8_t flag, std::string_view payload) {
  std::string plain;
  plain.reserve(payload.size() + 2);
  plain.push_back(static_cast<char>(kind));
  plain.push_back(static_cast<char>(flag));
  plain.append(payload);
  std::string out = relayNonce(ctr);
  out.reserve(12 + plain.size() + crypto::AesGcm::kTag);
  // The nonce pointer points into out, which also receives the result. The reserve above keeps the
  // buffer from moving while it grows. An empty return can only mean failure, since a sealed
  // message holds at least its nonce.
  if (!sealer.seal(reinterpret_cast<const uint8_t*>(out.data()), plain, out)) return {};
  return out;
}

bool openMessage(crypto::AesGcm& opener, std::string_view msg, std::string& plain) {
  if (msg.size() < kSealedMin) return false;
  if (!opener.open(reinterpret_cast<const uint8_t*>(msg.data()), msg.substr(12), plain)) return false;
  // A message of 28 or 29 bytes can be authentic and still lack its kind or flag. Refusing it here
  // lets readLoop index the first two bytes unchecked.
  return plain.size() >= 2;
}

Result<RelayKeys> deriveRelayKeys(std::string_view secret, std::string_view salt) {
  auto ko = crypto::hkdfSha256(secret, salt, kInfoH2V, 32);
  if (!ko) return ko.err;
  auto ks = crypto::hkdfSha256(secret, salt, kInfoV2H, 32);
  if (!ks) return ks.err;
  auto sv = [](const Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
  auto o = crypto::AesGcm::make(sv(*ko));
  if (!o) return o.err;
  auto s = crypto::AesGcm::make(sv(*ks));
  if (!s) return s.err;
  // The order is that of RelayKeys: the device-to-viewer key opens, the viewer-to-device key
  // seals.
  return RelayKeys{std::move(*o), std::move(*s)};
}

Result<std::shared_ptr<RelayConn>> RelayConn::over(std::shared_ptr<ws::Conn> conn) {
  auto key = crypto::EcdhP256::generate();
  if (!key) {
    // The connection was handed over to this call, so a failure has to close it here.
    if (conn) conn->close();
    return key.err;
  }
  std::shared_ptr<RelayConn> rc(new RelayConn());
  rc->ws_ = std::move(conn);
  rc->pub_ = b64Encode(key->publicKey());
  rc->priv_ = std::move(*key);
  return rc;
}

task<Result<std::shared_ptr<RelayConn>>> RelayConn::dial(std::string server, std::string sid, std::string org) {
  ws::DialOptions o;
  if (!org.empty()) o.headers.emplace_back("Authorization", "Bearer " + org);
  o.handshakeLimit = std::chrono::seconds(15);
  o.writeBufferBytes = 65536;
  o.readLimit = kRelayReadLimit;
  auto d = co_await ws::Conn::dial(wsURL(server) + "/ws/relay?sid=" + sid + "&role=viewer", std::move(o));
  if (d.err) {
    if (d.status) co_return Error("relay dial " + d.statusText + ": " + d.err.text(), ErrKind::DialStatus, d.status);
    co_return d.err;
  }
  co_return over(std::move(d.conn));
}

// Every step that can fail comes before the two assignments at the end, so a bad public key or
// salt leaves the keys as they were.
Error RelayConn::derive(const std::string& hostPubB64, const std::string& saltB64) {
  auto point = b64Decode(hostPubB64);
  if (!point) return Error("illegal base64 data in the device's public key");
  auto secret = priv_.sharedSecret(*point);
  if (!secret) return secret.err;
  auto salt = b64Decode(saltB64);
  if (!salt) return Error("illegal base64 data in the nonce");
  auto keys = deriveRelayKeys(std::string_view(reinterpret_cast<const char*>(secret->data()), secret->size()), *salt);
  if (!keys) return keys.err;
  // The counter is not reset: nonces stay unique on the wire even if keys are derived again.
  opener_ = std::move(keys->opener);
  sealer_ = std::move(keys->sealer);
  return Error();
}

task<Error> RelayConn::sendPlain(std::string bytes) {
  if (closed_ || !ws_) co_return Error("relay closed", ErrKind::Closed);
  auto conn = ws_;  // the connection outlives this write even if the relay is dropped meanwhile
  auto turn = co_await conn->writeTurn();
  // close() may have run while this coroutine waited for its turn, so the flag is tested again.
  if (closed_) co_return Error("relay closed", ErrKind::Closed);
  co_return co_await conn->writeHeld(turn, false, bytes, std::chrono::seconds(15));
}

task<Error> RelayConn::send(uint8_t kind, uint8_t flag, std::string_view payload) {
  if (closed_ || !ws_) co_return Error("relay closed", ErrKind::Closed);
  if (!sealer_) co_return Error("relay not keyed");
  // The counter is taken and the message written within one turn of the write queue, so the
  // counters appear on the wire in strictly increasing order.
  auto conn = ws_;
  auto turn = co_await conn->writeTurn();
  if (closed_) co_return Error("relay closed", ErrKind::Closed);
  if (!sealer_) co_return Error("relay not keyed");
  // The number is spent even if sealing or writing then fails, so a later message cannot reuse its
  // nonce.
  uint64_t ctr = sendCtr_++;
  std::string msg = sealMessage(*sealer_, ctr, kind, flag, payload);
  if (msg.empty()) co_return Error("relay: sealing failed");
  co_return co_await conn->writeHeld(turn, true, msg, std::chrono::seconds(30));
}

task<Error> RelayConn::readLoop(PlainHandler plain, SealedHandler sealed) {
  if (!ws_) co_return Error("relay closed", ErrKind::Closed);
  auto conn = ws_;
  // Pings are answered by the WebSocket layer and do not renew the deadline: only messages do.
  const auto readLimit = seam("RELAY_READ", std::chrono::seconds(90));
  conn->setReadLimit(kRelayReadLimit);
  conn->setReadDeadline(deadlineAfter(readLimit));
  std::string buf;
  for (;;) {
    auto m = co_await conn->read();
    if (!m) co_return m.err;
    // The deadline moves before the message is examined, so a binary message dropped below renews
    // it too.
    conn->setReadDeadline(deadlineAfter(readLimit));
    if (!m->binary) {
      co_await plain(m->data);
      continue;
    }
    if (m->data.size() < kSealedMin || !opener_) continue;
    if (!openMessage(*opener_, m->data, buf)) continue;
    // The view points into buf, which the next message overwrites: a handler must copy what it
    // wants to keep.
    std::string_view p(buf);
    co_await sealed(static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]), p.substr(2));
  }
}

void RelayConn::close() {
  if (closed_) return;
  closed_ = true;
  if (ws_) ws_->close();
}

}  // namespace orvik::viewer
