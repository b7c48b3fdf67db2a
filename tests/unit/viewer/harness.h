#pragma once
// Test harness for the remote session: access to a Session's message handlers without a network,
// and a scripted device at the far end of a real relay WebSocket on loopback.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "support/run_loop.h"
#include "unit/viewer/fake_ws.h"
#include "viewer/relay.h"
#include "viewer/session.h"
#include "viewer/signal.h"

namespace orvik::viewer {

// Reaches into a Session the way its own reading task does.
struct SessionTest {
  static std::shared_ptr<Session> make(Options o = {}, std::shared_ptr<RelayConn> rc = nullptr) {
    if (o.Device.empty()) o.Device = "123456789";
    if (!rc) rc = *RelayConn::over(nullptr);
    return std::shared_ptr<Session>(new Session(std::move(o), "0123abcd", std::move(rc)));
  }
  // Starts the reading task, as New does once the relay is open.
  static void start(const std::shared_ptr<Session>& s) {
    spawn([s]() -> task<void> { co_await s->run(); });
  }
  static task<void> ctrl(Session& s, Json m) { co_await s.onCtrl(m); }
  static task<void> plain(Session& s, std::string m) { co_await s.onPlain(m); }
  static task<void> video(Session& s, std::string payload) { co_await s.onVideo(payload); }
  // The sealed-message handler as the reading loop calls it.
  static task<void> sealed(Session& s, uint8_t kind, uint8_t flag, std::string_view payload) {
    co_await s.onFrame(kind, flag, payload);
  }
  static void part(Session& s, const std::string& payload) { s.onJpegPart(payload); }
  static void decoded(Session& s, std::string jpeg) { s.onDecoded(std::move(jpeg)); }
  // The end of the reading task.
  static void stop(Session& s) {
    s.closed_ = true;
    s.stop_.fire();
  }
  static void setPlatform(Session& s, std::string p) { s.platform_ = std::move(p); }
  static void setAuthed(Session& s) { s.authed_ = true; }
  static void fail(Session& s, const std::string& m) { s.fail(ErrCode::None, m); }
  static size_t partials(const Session& s) { return s.parts_.size(); }
  static size_t partialBytes(const Session& s) { return s.partsBytes_; }
  static bool hasStill(const Session& s) { return s.still_.has(); }
  static FramePtr takeStill(Session& s) { return s.still_.tryTake().value_or(nullptr); }
  static std::vector<frameMeta>& meta(Session& s) { return s.h264Meta; }
  static const Options& opt(const Session& s) { return s.opt_; }
  static Perm perm(const Session& s) { return s.perm_; }
  static size_t frameWaiters(Session& s) { return s.frameCh_.waiting(); }
};

// One JPEG part payload (video coding 1).
inline std::string jpegPart(uint32_t seq, uint16_t index, uint16_t count, uint16_t w, uint16_t h, uint8_t flags,
                            std::string_view bytes) {
  std::string p;
  p.push_back(1);
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>((seq >> (8 * i)) & 0xff));
  auto u16 = [&](uint16_t v) {
    p.push_back(static_cast<char>(v >> 8));
    p.push_back(static_cast<char>(v & 0xff));
  };
  u16(index);
  u16(count);
  u16(w);
  u16(h);
  p.push_back(static_cast<char>(flags));
  p.append(bytes);
  return p;
}

// A device at the far end of a relay connection: it records what the viewer sends (plain text
// and opened sealed messages, with the nonce counter as it saw it) and can answer.
class FakeDevice {
 public:
  struct Event {
    bool plain = false;
    uint64_t ctr = 0;
    int kind = 0;
    Json msg;
  };

 private:
  // Declared before the server: its threads use them until the server is gone.
  std::mutex mu_;
  std::condition_variable cv_;
  testutil::WsPeer* peer_ = nullptr;
  std::optional<crypto::AesGcm> seal_, open_;
  uint64_t ctr_ = 0;
  std::vector<Event> events_;
  std::vector<std::string> pongs_;

 public:
  // Called on the device's thread for each opened sealed message (after it was recorded).
  std::function<void(FakeDevice&, const Event&)> onMessage;
  std::shared_ptr<RelayConn> rc;
  // Last, so that it is destroyed first: its destructor joins the threads that record events.
  testutil::FakeWsServer srv;

  FakeDevice() {
    srv.onConn = [this](testutil::WsPeer& p) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        peer_ = &p;
      }
      cv_.notify_all();
      for (;;) {
        auto m = p.read(std::chrono::milliseconds(20000));
        if (!m) return;
        if (m->opcode == 10) {
          std::lock_guard<std::mutex> lk(mu_);
          pongs_.push_back(m->data);
          cv_.notify_all();
          continue;
        }
        if (m->opcode == 8) return;
        if (m->opcode != 1 && m->opcode != 2) continue;
        Event e;
        if (m->opcode == 1) {
          e.plain = true;
          e.msg = parseJson(m->data).value_or(Json());
        } else {
          std::string plain;
          std::lock_guard<std::mutex> lk(mu_);
          if (!open_ || m->data.size() < 28) continue;
          e.ctr = 0;
          for (int i = 4; i < 12; ++i) e.ctr = (e.ctr << 8) | static_cast<uint8_t>(m->data[i]);
          if (!openMessage(*open_, m->data, plain)) continue;
          e.kind = static_cast<uint8_t>(plain[0]);
          e.msg = parseJson(std::string_view(plain).substr(2)).value_or(Json());
        }
        {
          std::lock_guard<std::mutex> lk(mu_);
          events_.push_back(e);
        }
        cv_.notify_all();
        if (onMessage && !e.plain) onMessage(*this, e);
      }
    };
  }

  // Opens the relay to this device (on the loop) and, when keyed, derives the keys at both ends.
  void connect(bool keyed = true) {
    auto r = testutil::runOnLoop(RelayConn::dial(srv.url(), "0123abcd", ""));
    if (!r) throw std::runtime_error("dial: " + r.err.text());
    rc = *r;
    if (keyed) key();
  }
  void key() {
    auto dev = crypto::EcdhP256::generate();
    std::string salt = "0123456789abcdef";
    auto secret = dev->sharedSecret(*b64Decode(rc->pub()));
    auto keys = deriveRelayKeys(std::string_view(reinterpret_cast<const char*>(secret->data()), secret->size()), salt);
    {
      std::lock_guard<std::mutex> lk(mu_);
      seal_ = std::move(keys->opener);  // device to viewer
      open_ = std::move(keys->sealer);  // viewer to device
    }
    Error e = rc->derive(b64Encode(dev->publicKey()), b64Encode(salt));
    if (e) throw std::runtime_error("derive: " + e.text());
  }

  testutil::WsPeer& peer() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return peer_ != nullptr; });
    return *peer_;
  }
  // Seals with the device's own counter and sends.
  void sendSealed(uint8_t kind, std::string_view payload) { peer().sendBinary(sealed(kind, payload)); }
  std::string sealed(uint8_t kind, std::string_view payload) {
    std::lock_guard<std::mutex> lk(mu_);
    return sealMessage(*seal_, ctr_++, kind, 0, payload);
  }
  void sendCtrl(const Json& m) { sendSealed(kKindCtrl, dumpCompact(m)); }
  // Any plaintext sealed the device's way (nonce and tag around it).
  std::string sealedRaw(std::string_view plaintext) {
    std::lock_guard<std::mutex> lk(mu_);
    std::string out = relayNonce(ctr_++);
    seal_->seal(reinterpret_cast<const uint8_t*>(out.data()), plaintext, out);
    return out;
  }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  std::vector<std::string> pongs() {
    std::lock_guard<std::mutex> lk(mu_);
    return pongs_;
  }
  // Waits (off the loop) until n events were recorded.
  bool waitEvents(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return events_.size() >= n; });
  }
};

}  // namespace orvik::viewer
