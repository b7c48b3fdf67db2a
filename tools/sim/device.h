#pragma once
// A simulated device host: its configuration, its screen, the record of everything viewers sent
// it, and one DeviceConn per viewer connected through the relay. The DeviceConn speaks the
// device's side of the session: the plain challenge, the check of the viewer's answer, the
// sealed messages of both directions, the screen stream and the answers to requests.
// Loop thread only, except where the screen host says otherwise.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/json.h"
#include "sim/device_crypto.h"
#include "sim/host_screen.h"
#include "sim/relay.h"
#include "sim/video.h"

namespace orvik::sim {

struct Perm {
  bool input = true, clip = true, files = true;
  Json toJson() const;
  static Perm fromJson(const Json& j);  // missing members are true
};

struct DeviceConfig {
  std::string id;
  std::string name;
  std::string platform = "windows";
  bool online = true;
  std::string version = "4.2.1";
  std::string passcode;
  std::vector<std::string> keys;  // Ed25519 public keys, standard Base64
  int w = 1280, h = 800;
  int iters = 100000;
  int maxAttempts = 5;
  int retrySec = 30;
  int fps = 10;
  int partSize = 16384;
  int quality = 80;
  int statsSec = 10;  // a "stats" message this often (0: never)
  std::optional<Json> monitors;  // default: one primary monitor of the screen's size
  std::optional<Json> peers;     // default: the viewers connected now
  Perm perm;
  bool h264 = false;
  // Sends H.264 even to a viewer that said it cannot decode it (a misbehaving device).
  bool h264Always = false;
  // Stills come at this many times the screen's resolution (a HiDPI device whose stream is
  // scaled down): the region is in screen pixels, the still image is still_scale times larger.
  int stillScale = 1;
  // The sequence number of the first image a viewer gets (the next ones count up from it, with
  // 32-bit wrap-around): devices are free to start where they like, 0 included.
  int64_t firstSeq = 1;
  // Sends a picture every 1/fps even while the screen is still, as a device playing video
  // would: a steady load of fps pictures per second per viewer, for capacity measurements.
  bool steady = false;
  // A real X display (":N") as the screen, instead of the drawn one; its size is the display's.
  // "xauthority": the cookie file of that display's server (empty: the stand-in's XAUTHORITY).
  std::string x11;
  std::string xauthority;

  Json toJson() const;
  static Result<DeviceConfig> fromJson(const Json& j);
};

struct DeviceFaults {
  bool silent = false;         // never sends the challenge
  bool floodPartials = false;  // sends images that never complete
  bool noStill = false;
  bool noElements = false;
  bool noClip = false;
  bool withholdKeyframes = false;  // H.264: keyframes are left out, the pictures between them sent
  Json toJson() const;
  static Result<DeviceFaults> fromJson(const Json& j);
};

// What a device received, in order, bounded (the oldest entries go first).
class EventLog {
 public:
  static constexpr size_t kMax = 50000;
  void add(int64_t atNs, const std::string& sid, const char* kind, Json msg, Json extra);
  // Events with n >= since (optionally of one session), at most `limit`; "next" is the n to ask
  // for next time.
  Json since(uint64_t since, const std::string& sid, size_t limit) const;
  uint64_t next() const { return next_; }
  bool hasFrom(uint64_t since, const std::string& sid) const;
  Notifier& added() { return added_; }

 private:
  struct Entry {
    uint64_t n;
    std::string sid;
    Json j;
  };
  std::deque<Entry> ring_;
  uint64_t next_ = 0;
  Notifier added_;
};

class DeviceConn;

class Device : public std::enable_shared_from_this<Device> {
 public:
  static std::shared_ptr<Device> create(DeviceConfig cfg, std::shared_ptr<ScreenSource> source = nullptr);
  // create(), and for an X11 device first the connection to its display (which can fail).
  static Result<std::shared_ptr<Device>> make(DeviceConfig cfg);
  ~Device();

  DeviceConfig cfg;
  DeviceFaults faults;
  std::string fixedSalt;  // the device's own passcode salt (bytes)
  std::string clipboard;
  EventLog events;
  std::shared_ptr<HostScreen> screen;
  HostScreen::State screenState;  // as last reported by the screen host
  Notifier screenChanged;

  // Passcode attempts: failures since the last success, and the end of a lock.
  int failures = 0;
  Clock::time_point lockedUntil{};
  // PBKDF2 of the fixed salt depends only on the device, so it is made once.
  std::string fixedKey;

  // A new viewer connection for relay session sid (not yet joined).
  std::shared_ptr<DeviceConn> newConn(const std::string& sid);
  void forget(const DeviceConn* c);
  std::vector<std::shared_ptr<DeviceConn>> conns() const;
  // Sends a control message to every authenticated viewer; returns how many.
  int broadcastCtrl(const Json& msg);
  // Sends text exactly as given to every authenticated viewer: sealed as a control message, or
  // plain over the relay as the relay itself could. For tests of what a viewer does with
  // messages the device would never send.
  int broadcastRaw(const std::string& text, bool plain);
  // Every authenticated viewer gets a fresh frame now.
  int forceFrame();
  void closeAll();
  // The "peers" list as viewer `self` sees it.
  Json peersFor(const DeviceConn* self) const;
  void peersChanged();
  Json monitors() const;
  Json info() const;
  // extra: members added to the event beside "msg" ("ctr", "flag", ...).
  void record(int64_t atNs, const std::string& sid, const char* kind, Json msg, Json extra = Json());

 private:
  Device() = default;
  void onScreen(const HostScreen::State& s);
  std::vector<std::weak_ptr<DeviceConn>> conns_;
};

class DeviceConn : public RelayEnd, public std::enable_shared_from_this<DeviceConn> {
 public:
  DeviceConn(std::shared_ptr<Device> dev, std::string sid, std::string id);
  ~DeviceConn() override;

  // RelayEnd
  void onViewerJoined() override;
  void onViewerMessage(bool text, std::string data, int64_t atNs) override;
  void onViewerGone(const std::string& why) override;

  Device& device() { return *dev_; }
  const std::string& sid() const { return sid_; }
  const std::string& id() const { return id_; }
  const std::string& viewerName() const { return vname_; }
  int64_t since() const { return since_; }
  bool authed() const { return authed_; }
  bool stopped() const { return stop_.fired(); }
  OnceSignal& stopSignal() { return stop_; }

  // For video senders.
  Notifier& wake() { return wake_; }
  void requestFrame();
  bool frameRequested() const { return frameRequested_; }
  bool takeFrameRequest();
  int fps() const { return fps_; }
  int quality() const { return quality_; }
  uint32_t nextSeq() { return seq_++; }
  // Cuts one JPEG into parts and sends them, in order, as sealed video messages.
  // withholdLast leaves the last part out so the image never completes.
  void sendImage(uint32_t seq, int w, int h, uint8_t flags, const std::string& jpeg, bool withholdLast);
  // Waits until the viewer's connection has room for more video (false when stopped).
  task<bool> waitWritable();
  // Waits until the next picture is due and takes the frame request: the screen changed since
  // `sentVersion` (or the flag `always` points at is set; it is read again while waiting), no
  // sooner than 1/fps after `lastSent` unless a frame was asked for, and the viewer has room.
  // false when the connection stopped.
  task<bool> pictureDue(uint64_t sentVersion, Clock::time_point lastSent, const bool* always);
  uint64_t framesSent() const { return framesSent_; }
  // A sender that sends whole pictures itself (not through sendImage) counts them here.
  void countFrame(uint32_t seq, int64_t startedNs) {
    ++framesSent_;
    noteSent(seq, startedNs);
  }
  // The screen images (stills excluded) this viewer was sent lately, oldest first: sequence
  // number and the monoNs() at which the image began to go out, at or after `sinceNs`.
  Json sentLog(int64_t sinceNs) const;

  void sendCtrl(const Json& msg);
  void sendPlain(const Json& msg);
  void sendPlainText(const std::string& text);
  void sendSealed(uint8_t kind, std::string_view payload);
  // The device closes this viewer's session (after what is queued).
  void leave();
  Json info() const;

 private:
  void attachTo(std::weak_ptr<RelaySession> rs) { relay_ = std::move(rs); }
  friend class Device;
  friend struct Sim;
  void onPlain(const Json& msg, int64_t atNs);
  void onSealed(std::string_view data, int64_t atNs);
  void onCtrl(const Json& msg);
  task<void> checkAuth(Json msg);
  void authOk(const char* via);
  void authFailed(bool countIt);
  task<void> sendStill(int x, int y, int w, int h, bool region);
  task<void> sendElements(bool all, bool cdp, int max);
  task<void> housekeeping();
  void stop(const std::string& why);
  void noteSent(uint32_t seq, int64_t ns);

  std::shared_ptr<Device> dev_;
  std::string sid_;
  std::string id_;
  std::weak_ptr<RelaySession> relay_;
  int64_t since_ = 0;  // Unix seconds of the join

  // Session keys and the challenge.
  std::optional<EcKeyPair> eph_;
  std::string hostPub_;  // Base64 as sent
  std::string nonce_;    // bytes
  std::string autoSalt_;
  std::unique_ptr<Gcm> sealer_;  // h2v
  std::unique_ptr<Gcm> opener_;  // v2h
  uint64_t sendCtr_ = 0;
  bool challenged_ = false;
  bool checking_ = false;
  bool authed_ = false;
  std::string vname_;
  bool viewerH264_ = false;

  // Settings from the viewer.
  int fps_ = 10;
  int quality_ = 80;
  double scale_ = 0;
  std::string selMode_;
  int64_t selId_ = 0;

  // Video.
  uint32_t seq_ = 1;  // the next image's (first_seq at the start)
  uint64_t framesSent_ = 0;
  int64_t lastFrameNs_ = 0;  // monoNs() when the last screen image (not a still) began to go out
  // (seq, monoNs()) of the latest screen images, so that a reader can tell how long each took
  // to reach it; bounded (minutes at 10 fps).
  std::deque<std::pair<uint32_t, int64_t>> sentLog_;
  bool frameRequested_ = false;
  Notifier wake_;
  std::unique_ptr<VideoSender> video_;
  std::string lastShape_;
  OnceSignal stop_;
};

// Starts the screen clock of every device that has viewers (Screen::tick every 50 ms).
void startDeviceClock();
// Adds or replaces a device (a replaced device's viewers are disconnected).
void putDevice(std::shared_ptr<Device> d);
bool removeDevice(const std::string& id);
std::vector<DeviceConfig> defaultDevices();

}  // namespace orvik::sim
