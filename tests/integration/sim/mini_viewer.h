#pragma once
// A small, blocking viewer for testing the simulator from the outside: WebSocket clients with
// time limits, and the viewer's half of the session cryptography written from the protocol
// description (not shared with the simulated device, so a mistake on one side shows).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace simtest {

using orvik::Json;
using ms = std::chrono::milliseconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One WebSocket client on its own io_context. Every wait has a limit.
class WsClient {
 public:
  WsClient();
  ~WsClient();
  // Connects and performs the handshake; false on failure, with the HTTP status of a refusal.
  bool open(const std::string& addr, const std::string& target, const Headers& headers = {}, ms limit = ms(5000));
  int status() const { return status_; }

  struct Msg {
    bool text = false;
    std::string data;
  };
  // The next message, or nullopt on timeout (the read stays pending) or when the connection
  // ended (closed() then tells).
  std::optional<Msg> read(ms limit);
  bool write(bool text, const std::string& data, ms limit = ms(5000));
  bool closed() const { return closed_; }
  // The close code the peer sent, when it closed with a close frame.
  int closeCode() const { return closeCode_; }
  void close();

 private:
  bool runUntil(bool& done, std::chrono::steady_clock::time_point deadline);
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
  boost::beast::flat_buffer buf_;
  bool reading_ = false, readDone_ = false, closed_ = false;
  boost::beast::error_code readEc_;
  int status_ = 0;
  int closeCode_ = 0;
};

struct Image {
  uint32_t seq = 0;
  int w = 0, h = 0;
  uint8_t flags = 0;
  std::string jpeg;
};

// What arrives on the relay, one item at a time.
struct In {
  enum Kind { Plain, Ctrl, Picture, Timeout, Closed } kind = Timeout;
  Json j;     // Plain and Ctrl
  Image img;  // Picture: a completed image
  uint64_t ctr = 0;  // nonce counter of a sealed message (the last part's, for a Picture)
};

// A viewer session: signalling, relay, challenge answer, sealed messages both ways.
class Viewer {
 public:
  // Opens signalling and the relay for a fresh session id and asks for the device. Does not
  // wait for anything from the device.
  bool connect(const std::string& addr, const std::string& device, const std::string& orgToken = "");
  // Waits for the plain challenge (skipping the relay's notices); false when none comes.
  bool awaitChallenge(ms limit = ms(5000));
  // The answer to the challenge: passcode proofs (when passcode is not empty) and/or a
  // controller key signature (64-byte private key). Derives the keys.
  Json answer(const std::string& passcode, const std::string& keyPub = "", const std::string& keyPriv64 = "");
  bool sendPlain(const Json& j);
  // Connect, challenge, answer with the passcode, and wait for "auth_ok".
  std::optional<Json> login(const std::string& addr, const std::string& device, const std::string& passcode,
                            ms limit = ms(10000));

  In next(ms limit);
  // Reads until a control (or plain) message with "t" == t arrives; other items are kept
  // only for images (see images()).
  std::optional<Json> waitFor(const std::string& t, ms limit);
  std::optional<Image> waitImage(ms limit, bool still = false);

  bool sendCtrl(const Json& j);
  bool sendInput(const Json& j);
  bool sendSealed(uint8_t kind, const std::string& payload);
  bool sendRaw(bool text, const std::string& data) { return relay.write(text, data); }

  const std::string& sid() const { return sid_; }
  const Json& challenge() const { return challenge_; }
  uint64_t sentCount() const { return sendCtr_; }
  std::vector<uint64_t> ctrsSeen;  // nonce counters of the sealed messages received, in order

  WsClient signal, relay;

 private:
  std::string sid_;
  Json challenge_;
  std::string pubB64_;
  std::string sealKey_, openKey_;
  uint64_t sendCtr_ = 0;
  struct Partial {
    int got = 0, total = 0, w = 0, h = 0;
    uint8_t flags = 0;
    std::vector<std::optional<std::string>> parts;
  };
  std::map<uint32_t, Partial> partials_;
  void* priv_ = nullptr;  // EVP_PKEY
 public:
  ~Viewer();
};

// Crypto helpers of the viewer side (test-only).
std::string b64(const std::string& s);
std::optional<std::string> unb64(const std::string& s);
// Ed25519 key pair: {pub Base64, priv64 bytes}.
std::pair<std::string, std::string> ed25519Pair();

}  // namespace simtest
