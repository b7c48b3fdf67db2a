#pragma once
// One live, authenticated, end-to-end encrypted connection to one device, with its screen,
// state, stills, clipboard and UI elements.
//
// Everything here runs on loop(): the session's reading task, its callers (API handlers) and
// its timers share that one thread, so the session's state needs no lock. What must not block
// the loop (PBKDF2 proofs, JPEG decode/encode, the device lookup over libcurl) is offloaded to
// a pool and awaited.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/async.h"
#include "core/error.h"
#include "core/json.h"
#include "core/ws_client.h"
#include "viewer/key.h"

namespace orvik::viewer {

// ---- Device lookup ----------------------------------------------------------------------

// The service's answer about one device.
struct DeviceInfo {
  std::string ID;
  std::string Name;
  std::string Platform;
  bool Online = false;
  std::string Version;
};

// Asks the service whether the device exists and is online. The HTTP request runs on
// blockingPool(); the loop keeps serving meanwhile.
task<Result<DeviceInfo>> LookupDevice(std::string server, std::string id, std::string org);

// Whether two base URLs name the same service: equal texts, or the same scheme, host and port
// once normalised (letter case, default port, percent escapes); paths and trailing slashes do
// not matter. A text that is not an absolute URL with a host only matches itself.
bool SameService(std::string_view a, std::string_view b);

// The service's WebSocket base URL: trailing slashes removed, https:// -> wss://, http:// -> ws://.
std::string wsURL(const std::string& server);

// ---- Records ------------------------------------------------------------------------------

// One complete screen image. Never changed after it was published; share it freely.
struct Frame {
  uint32_t Seq = 0;
  int W = 0, H = 0;
  std::shared_ptr<const std::string> JPEG;
  Clock::time_point At{};
};
using FramePtr = std::shared_ptr<const Frame>;

struct Monitor {
  int64_t ID = 0;
  std::string Name;
  int W = 0, H = 0;
  bool Primary = false;
  Json toJson() const;  // {"id","name","w","h","primary"}
};

struct Peer {
  std::string Name;
  std::string ID;
  int64_t Since = 0;
  bool Self = false;
  bool Input = true;
  Json toJson() const;  // {"name","id","since","self","input"}
};

struct Perm {
  bool Input = true;
  bool Clip = true;
  bool Files = true;
  Json toJson() const;  // {"input","clip","files"}
};

// Lists from device messages: a non-array gives an empty list; non-object entries are skipped.
std::vector<Monitor> parseMonitors(const Json& v);
std::vector<Peer> parsePeers(const Json& v);

// One UI element reported by the device.
struct Element {
  std::string Name;
  std::string Role;
  std::string Value;
  int X = 0, Y = 0, W = 0, H = 0;
  bool Enabled = true;
  bool Focus = false;
  std::optional<bool> Selected, Checked;  // where the device reports them (not in toJson)
  std::string Src;
  int CX() const;  // X + W/2, truncated toward zero
  int CY() const;  // Y + H/2
  // {"name","role","value"?,"x","y","w","h","enabled","focus"?,"src"}: "value" left out when
  // empty, "focus" left out when false.
  Json toJson() const;
};

struct Elements {
  std::vector<Element> Items;
  std::vector<std::string> Sources;
  std::vector<std::string> Notes;
  Json toJson() const;  // {"items","sources","notes"?}: "notes" left out when empty
};

// The device's "elements" answer, read leniently.
Elements parseElements(const Json& msg);

// ---- Session ------------------------------------------------------------------------------

struct Options {
  std::string Server;    // the service's base URL
  std::string Device;    // the device id: exactly 9 bytes
  std::string Passcode;  // may be empty
  std::optional<viewer::Key> Key;
  std::string Name;      // viewer name shown on the device; empty means "Orvik Remote for Agent"
  std::string OrgToken;  // may be empty
  std::string Monitor;   // "", "all" or a monitor id in decimal
  int FPS = 0;           // 0 or less: the device's choice
  double Scale = 0;
  int Quality = 0;
};

struct SettleResult {
  bool settled = false;
  Clock::duration took{};
  uint32_t advance = 0;  // how far the frame sequence number moved (unsigned 32-bit arithmetic)
};

struct StillResult {
  FramePtr frame;
  std::optional<Json> info;  // the device's last "still_info", or {"from":"frame","w","h"}; absent when none
};

// The path of the ffmpeg executable, or empty; looked up once per process.
const std::string& ffmpegPath();

class RelayConn;
struct H264Decoder;

// One JPEG image under reassembly. total/w/h/flags come from whichever part arrived first.
struct partial {
  int got = 0;
  int total = 0;
  int w = 0, h = 0;
  uint8_t flags = 0;
  // Parts arrive in index order almost always: each one that continues the image is appended to
  // `joined` at once, so a complete image needs no second copy. A part that comes early waits in
  // its slot of `parts` until the ones before it are there.
  std::string joined;              // parts 0 .. next-1
  int next = 0;
  std::vector<std::string> parts;  // one slot per part index (early parts only)
  std::vector<bool> have;          // which parts were received (an empty part counts too)
  size_t bytes = 0;                // part bytes held
};
struct frameMeta {
  uint32_t seq = 0;
  int w = 0, h = 0;
};

// Caps on images under reassembly, so a device that never completes an image cannot grow the
// process without limit. The oldest partial image is dropped first.
inline constexpr size_t kMaxPartials = 8;
inline constexpr size_t kMaxPartialBytes = 64u << 20;
// Room set aside at once for an image under reassembly; bigger images grow as they come.
inline constexpr size_t kMaxReserve = 16u << 20;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Opens signalling and relay, answers the device's challenge and returns once the device has
  // accepted the viewer, or fails with the message to show.
  static task<Result<std::shared_ptr<Session>>> New(Options opt);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the session ("bye" to the device, then the connection is closed). Safe to repeat.
  task<void> Close();
  bool Closed() const { return closed_; }
  std::string Failure() const { return failed_; }
  std::string SID() const { return sid_; }
  const Options& options() const { return opt_; }

  // A control message (an object with "t"), sealed with kind 1.
  task<Error> SendCtrl(Json msg);
  // An input event, sealed with kind 3; refused while the device forbids input.
  task<Error> SendInput(Json ev);

  std::string Platform() const { return platform_; }
  // Where the pointer is: the newer of the device's last report and the last position this
  // program sent it to. `known` is false before either.
  struct PointerPos {
    int64_t x = 0, y = 0;
    bool known = false;
  };
  PointerPos Pointer() const;
  bool Busy() const;
  // `abandon` (optional): the caller no longer wants the answer; the wait ends at once, unsettled.
  task<SettleResult> Settle(Clock::duration quiet, Clock::duration limit, bool ignoreBusy,
                            std::shared_ptr<OnceSignal> abandon = nullptr);
  // The session's state map: keys sorted; "monitors"/"peers" records in declared order.
  Json State() const;

  FramePtr Frame() const { return frame_; }
  // The first latest frame newer than `after`; when the limit passes or the session ends first,
  // the latest frame as it is then (possibly older, possibly null). Also ends when `abandon`
  // (optional) fires.
  task<FramePtr> WaitFrame(uint32_t after, Clock::duration limit, std::shared_ptr<OnceSignal> abandon = nullptr);
  // The latest frame as soon as there is one, whatever its sequence number (a device may number
  // its images from 0); null when the limit passes, the session ends or `abandon` fires first.
  task<FramePtr> WaitAnyFrame(Clock::duration limit, std::shared_ptr<OnceSignal> abandon = nullptr);

  task<Result<StillResult>> Still(int x, int y, int w, int h, Clock::duration limit);
  task<Result<std::string>> Clipboard(Clock::duration limit);
  task<Error> SetClipboard(std::string text);
  task<Result<Elements>> Structure(bool all, bool cdp, int max, Clock::duration limit);

  // Fired once, when the reading task ends.
  OnceSignal& stopSignal() { return stop_; }

  // State that other layers keep per session (the recognition cache): made on first use,
  // dropped with the session.
  template <class T>
  T& attached() {
    auto& slot = attached_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *std::static_pointer_cast<T>(slot);
  }

 private:
  friend struct SessionTest;  // tests drive the message handlers without a network
  explicit Session(Options opt, std::string sid, std::shared_ptr<RelayConn> rc);

  task<void> run();
  task<void> onPlain(std::string_view msg);
  task<void> onFrame(uint8_t kind, uint8_t flag, std::string_view payload);
  task<void> onCtrl(const Json& msg);
  task<Error> answerChallenge(Json ch);
  task<void> applySettings();
  void fail(ErrCode id, const std::string& msg);

  task<void> onVideo(std::string_view payload);
  void onJpegPart(std::string_view payload);
  void publish(FramePtr f);
  partial takePartial(uint32_t seq);  // removes it from the table, keeping the byte count right
  // H.264 video (h264.cpp): the decoder's reader hands each decoded image to onDecoded.
  task<void> onH264(std::string_view payload);
  void onDecoded(std::string jpeg);

  task<Result<StillResult>> stillFromFrame(int x, int y, int w, int h, Clock::duration wait);

  Options opt_;
  std::string sid_;
  std::shared_ptr<RelayConn> rc_;
  OnceSignal stop_;
  Notifier authChange_;  // authed set or a failure recorded: wakes New

  bool authed_ = false;
  bool closed_ = false;
  std::string failed_;
  ErrCode failedId_ = ErrCode::None;  // the name of failed_
  std::string hostName_;
  std::string platform_;
  std::vector<Monitor> monitors_;
  std::vector<Peer> peers_;
  Perm perm_;
  std::optional<Json> stats_;
  int64_t cursorX_ = 0, cursorY_ = 0;
  std::string cursorSh_;
  Clock::time_point cursorAt_{};
  int64_t sentX_ = 0, sentY_ = 0;
  Clock::time_point sentAt_{};

  FramePtr frame_;
  uint32_t frameSeq_ = 0;
  Slot<FramePtr> still_;
  std::optional<Json> stillInfo_;
  std::string clip_;
  Slot<std::string> clipWait_;
  Slot<Elements> elemWait_;
  std::map<uint32_t, partial> parts_;
  std::deque<uint32_t> partsOrder_;  // sequence numbers of parts_, oldest first
  size_t partsBytes_ = 0;            // bytes held by parts_ (part bytes plus slot overhead)

  std::shared_ptr<H264Decoder> dec;
  bool decFail = false;
  bool gotKey = false;
  std::vector<frameMeta> h264Meta;

  std::string nonce_;
  std::string hostPub_;
  Clock::time_point startedAt_{};
  int64_t startedUnix_ = 0;
  Clock::time_point lastFrame_{};
  Notifier frameCh_;  // broadcast at each new frame

  // The device's still/clipboard/element answers carry no request id: one request of each kind
  // at a time per session, so every caller receives the answer to its own request.
  AsyncMutex stillMu_, clipMu_, elemMu_;

  std::map<std::type_index, std::shared_ptr<void>> attached_;
};

}  // namespace orvik::viewer
