#pragma once
// The encrypted relay channel: one WebSocket to the service's relay, carrying plain JSON text
// messages before the keys exist and sealed binary messages after.
//
// Sealed message: nonce (12 bytes: four zero bytes, then the send counter big-endian), then
// AES-256-GCM of (kind, flag, payload) with the 16-byte tag at the end; no additional data.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/ws_client.h"

namespace orvik::viewer {

inline constexpr uint64_t kRelayReadLimit = 8u << 20;  // largest incoming message
inline constexpr size_t kSealedMin = 28;               // nonce and tag around an empty plaintext
inline constexpr uint8_t kKindCtrl = 1, kKindVideo = 2, kKindInput = 3;

// The 12-byte nonce of send counter ctr.
std::string relayNonce(uint64_t ctr);
// nonce(ctr) || seal(kind, flag, payload): exactly payload.size() + 30 bytes.
std::string sealMessage(crypto::AesGcm& sealer, uint64_t ctr, uint8_t kind, uint8_t flag, std::string_view payload);
// Opens a received binary message into plain (kind, flag, payload...). False when the message
// must be dropped: shorter than 28 bytes, forged or damaged, or its plaintext under 2 bytes.
bool openMessage(crypto::AesGcm& opener, std::string_view msg, std::string& plain);

// The relay keys from the shared secret: {device to viewer, viewer to device}.
struct RelayKeys {
  crypto::AesGcm opener;
  crypto::AesGcm sealer;
};
Result<RelayKeys> deriveRelayKeys(std::string_view sharedSecret, std::string_view salt);

class RelayConn {
 public:
  // Dials wsURL(server) + "/ws/relay?sid=" + sid + "&role=viewer" and makes this session's
  // P-256 key pair. A refused handshake gives "relay dial <status>: <dial error>".
  static task<Result<std::shared_ptr<RelayConn>>> dial(std::string server, std::string sid, std::string org);
  // Over an open connection (ws may be null: every send then fails with "relay closed").
  static Result<std::shared_ptr<RelayConn>> over(std::shared_ptr<ws::Conn> ws);

  // Derives and installs both keys from the device's public key and the salt (both Base64).
  Error derive(const std::string& hostPubB64, const std::string& saltB64);
  bool keyed() const { return sealer_.has_value(); }
  // Standard Base64 of this side's uncompressed P-256 public key: 88 characters.
  const std::string& pub() const { return pub_; }
  uint64_t sendCounter() const { return sendCtr_; }

  task<Error> sendPlain(std::string bytes);
  task<Error> send(uint8_t kind, uint8_t flag, std::string_view payload);

  using PlainHandler = std::function<task<void>(std::string_view)>;
  using SealedHandler = std::function<task<void>(uint8_t kind, uint8_t flag, std::string_view payload)>;
  // Reads until reading fails and returns that error. Handlers run one message at a time, in
  // arrival order. Short, unkeyed, forged or damaged binary messages are dropped.
  task<Error> readLoop(PlainHandler plain, SealedHandler sealed);

  // Closes the connection at once (no close frame). Safe to repeat.
  void close();
  bool closed() const { return closed_; }

 private:
  RelayConn() = default;
  std::shared_ptr<ws::Conn> ws_;
  crypto::EcdhP256 priv_;
  std::string pub_;
  std::optional<crypto::AesGcm> sealer_;
  std::optional<crypto::AesGcm> opener_;
  uint64_t sendCtr_ = 0;
  bool closed_ = false;
};

}  // namespace orvik::viewer
