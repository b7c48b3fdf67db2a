// The H.264 stream of a simulated device: its screen's raw pixels go to an ffmpeg child that
// encodes them with libx264 (zero-latency tuning, no B-frames), and each access unit that comes
// out goes to the viewer as one video message with the keyframe flag set on IDR pictures.
//
// ffmpeg writes FLV rather than a raw H.264 stream because FLV frames every access unit with
// its length and keyframe flag: from a raw stream the end of the newest access unit is known
// only when the next one begins, and a device whose screen goes still would never send its
// last picture. The FLV tags are turned back into Annex B (start codes, parameter sets before
// each IDR, an access unit delimiter first) before they are sent.
//
// "keyframe" from the viewer restarts the encoder: a new encoder's first picture is an IDR.
#include <algorithm>
#include <cstring>
#include <map>

#include "core/child.h"
#include "core/log.h"
#include "core/text.h"
#include "sim/device.h"
#include "sim/http.h"
#include "sim/video.h"

namespace orvik::sim {

namespace {

constexpr std::string_view kStartCode{"\x00\x00\x00\x01", 4};
constexpr std::string_view kAud{"\x00\x00\x00\x01\x09\xF0", 6};

uint32_t be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// Cuts ffmpeg's FLV output into H.264 access units in Annex B form.
class FlvToAnnexB {
 public:
  struct Unit {
    bool key = false;
    std::string data;
  };

  // Appends bytes; every access unit completed by them is handed to `emit`. False when the
  // stream is not FLV as expected (the encoder is then given up).
  template <class F>
  bool feed(std::string_view chunk, F&& emit) {
    buf_.append(chunk);
    size_t pos = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(buf_.data());
    if (!headerDone_) {
      if (buf_.size() < 13) return true;
      if (std::memcmp(p, "FLV", 3) != 0) return false;
      pos = be(p + 5, 4) + 4;  // header, then the first previous-tag-size
      if (buf_.size() < pos) return true;
      headerDone_ = true;
    }
    for (;;) {
      if (buf_.size() - pos < 11) break;
      const uint8_t* t = p + pos;
      size_t size = be(t + 1, 3);
      if (buf_.size() - pos < 11 + size + 4) break;
      if (t[0] == 9 && !video(t + 11, size, emit)) return false;
      pos += 11 + size + 4;
    }
    buf_.erase(0, pos);
    return true;
  }

 private:
  template <class F>
  bool video(const uint8_t* d, size_t n, F&& emit) {
    if (n < 5 || (d[0] & 0x0F) != 7) return false;  // AVC only
    const bool key = (d[0] >> 4) == 1;
    const uint8_t type = d[1];
    d += 5;
    n -= 5;
    if (type == 0) return config(d, n);
    if (type != 1) return true;  // end of sequence
    Unit u;
    u.key = key;
    u.data.append(kAud);
    if (key) u.data.append(params_);
    while (n >= lengthSize_) {
      size_t len = be(d, lengthSize_);
      d += lengthSize_;
      n -= lengthSize_;
      if (len > n) return false;
      const uint8_t nalType = d[0] & 0x1F;
      if (nalType != 9) {  // our own delimiter is already first
        u.data.append(kStartCode);
        u.data.append(reinterpret_cast<const char*>(d), len);
      }
      d += len;
      n -= len;
    }
    emit(std::move(u));
    return true;
  }

  // The AVC decoder configuration record: NAL length size, SPS and PPS.
  bool config(const uint8_t* d, size_t n) {
    if (n < 6) return false;
    lengthSize_ = (d[4] & 3) + 1;
    params_.clear();
    size_t pos = 5;
    for (int round = 0; round < 2; round++) {
      if (pos >= n) return false;
      int count = round == 0 ? (d[pos] & 0x1F) : d[pos];
      pos++;
      for (int i = 0; i < count; i++) {
        if (pos + 2 > n) return false;
        size_t len = be(d + pos, 2);
        pos += 2;
        if (pos + len > n) return false;
        params_.append(kStartCode);
        params_.append(reinterpret_cast<const char*>(d + pos), len);
        pos += len;
      }
    }
    return true;
  }

  std::string buf_;
  bool headerDone_ = false;
  size_t lengthSize_ = 4;
  std::string params_;
};

// One running encoder. `live` goes false when the sender replaces or stops it, so that
// pictures still coming out of it are not sent.
struct Encoder {
  std::shared_ptr<Child> child;
  bool live = true;
  int w = 0, h = 0;
};

std::vector<std::string> encoderArgs(int w, int h, int fps) {
  return {"ffmpeg", "-hide_banner", "-loglevel", "error",
          "-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size", strf("%dx%d", w, h),
          "-framerate", std::to_string(std::max(1, fps)), "-i", "pipe:0",
          // x264 needs even sizes; the padding is outside the announced picture.
          "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2",
          "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0",
          "-pix_fmt", "yuv420p", "-g", "600", "-fps_mode", "passthrough",
          "-flush_packets", "1", "-f", "flv", "pipe:1"};
}

// One access unit to the viewer as one video message.
void sendUnit(DeviceConn& c, const FlvToAnnexB::Unit& u, int w, int h) {
  if (u.key && c.device().faults.withholdKeyframes) return;
  const int64_t startedNs = monoNs();
  std::string payload;
  payload.reserve(12 + u.data.size());
  payload.push_back(2);
  const uint32_t seq = c.nextSeq();
  for (int k = 3; k >= 0; k--) payload.push_back(static_cast<char>(seq >> (8 * k)));
  payload.push_back(u.key ? 1 : 0);
  payload.push_back(0);
  payload.push_back(0);
  payload.push_back(static_cast<char>(w >> 8));
  payload.push_back(static_cast<char>(w));
  payload.push_back(static_cast<char>(h >> 8));
  payload.push_back(static_cast<char>(h));
  payload.append(u.data);
  c.sendSealed(2, payload);
  c.countFrame(seq, startedNs);
}

task<void> readEncoder(std::shared_ptr<Encoder> e, std::weak_ptr<DeviceConn> wc) {
  FlvToAnnexB cut;
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto r = co_await e->child->readSome(Child::Stream::Out, buf.data(), buf.size());
    if (!r || *r == 0) break;
    auto c = wc.lock();
    if (!c || c->stopped() || !e->live) break;
    bool ok = cut.feed(std::string_view(buf.data(), *r), [&](FlvToAnnexB::Unit u) { sendUnit(*c, u, e->w, e->h); });
    if (!ok) {
      logLine("sim h264: the encoder's output is not the expected FLV; stopping it");
      break;
    }
  }
  e->live = false;
  e->child->kill();
}

class H264Sender : public VideoSender {
 public:
  explicit H264Sender(DeviceConn& c) : c_(c) {}
  ~H264Sender() override { stopEncoder(); }

  const char* name() const override { return "h264"; }

  void keyframe() override {
    keyWanted_ = true;
    c_.requestFrame();
  }

  task<void> run() override {
    DeviceConn& c = c_;
    Device& d = c.device();
    uint64_t sentVersion = UINT64_MAX;
    Clock::time_point lastSent{};
    // A wanted keyframe comes with a frame request (keyframe()), so nothing else makes a picture due.
    while (co_await c.pictureDue(sentVersion, lastSent, nullptr)) {
      auto img = co_await d.screen->raw();
      if (c.stopped()) break;
      sentVersion = img.version;
      lastSent = Clock::now();
      if (!img.rgb || img.w < 1 || img.h < 1) continue;
      if (keyWanted_ || !enc_ || !enc_->live || enc_->w != img.w || enc_->h != img.h) {
        keyWanted_ = false;
        stopEncoder();
        if (!startEncoder(img.w, img.h)) {
          continue;  // nothing to show; it tries again at the next change
        }
      }
      auto e = enc_;
      auto px = img.rgb;  // stays alive through the write
      Error err = co_await e->child->write(
          std::string_view(reinterpret_cast<const char*>(px->data()), px->size()));
      if (err && e->live) {
        logLine("sim h264: writing to the encoder: " + err.text());
        e->live = false;
      }
    }
    stopEncoder();
  }

 private:
  bool startEncoder(int w, int h) {
    Child::Options opt;
    opt.err = false;
    opt.errToParent = true;  // the encoder's own errors help whoever runs the stand-in
    auto ch = Child::Start(encoderArgs(w, h, c_.fps()), opt);
    if (!ch) {
      logLine("sim h264: starting ffmpeg: " + ch.err.text());
      return false;
    }
    enc_ = std::make_shared<Encoder>();
    enc_->child = *ch;
    enc_->w = w;
    enc_->h = h;
    spawn(readEncoder(enc_, c_.weak_from_this()));
    return true;
  }

  void stopEncoder() {
    if (!enc_) return;
    enc_->live = false;
    enc_->child->closeStdin();
    enc_->child->kill();  // the child reaper collects it
    enc_.reset();
  }

  DeviceConn& c_;
  std::shared_ptr<Encoder> enc_;
  bool keyWanted_ = false;
};

VideoRegistrar reg("h264", [](DeviceConn& c) { return std::make_unique<H264Sender>(c); });

// ---- the steady stream: a loop encoded once ----
//
// A steady device (a picture every 1/fps) stands in for a device playing video, in numbers: an
// encoder per viewer would cost the stand-in more CPU than the viewer it is measured against.
// So a loop of pictures is encoded once per screen size (the screen as the first such device
// shows it, with a block moving across it so that every picture differs) and every steady
// viewer is sent that loop over and over: an IDR first, then predicted pictures, then the IDR
// again. A keyframe request starts the loop over.

constexpr int kLoopPictures = 50;

struct Loop {
  bool ready = false, failed = false;
  int w = 0, h = 0;
  std::vector<FlvToAnnexB::Unit> units;
};

std::map<std::pair<int, int>, std::shared_ptr<Loop>>& loops() {
  static std::map<std::pair<int, int>, std::shared_ptr<Loop>> m;
  return m;
}

// Picture k of the loop: the screen with a block at the k-th place along a row.
void drawLoopPicture(std::string& px, const std::vector<uint8_t>& screen, int w, int h, int k) {
  px.assign(reinterpret_cast<const char*>(screen.data()), screen.size());
  const int bw = std::min(160, w / 4), bh = std::min(120, h / 4);
  const int x0 = (w - bw) * k / kLoopPictures, y0 = (h - bh) / 2;
  for (int y = y0; y < y0 + bh; y++)
    for (int x = x0; x < x0 + bw; x++) {
      auto* p = reinterpret_cast<uint8_t*>(px.data()) + (static_cast<size_t>(y) * w + x) * 3;
      p[0] = static_cast<uint8_t>(40 + 4 * k);
      p[1] = static_cast<uint8_t>(x * 255 / w);
      p[2] = static_cast<uint8_t>(y * 255 / h);
    }
}

task<void> writeLoopPictures(std::shared_ptr<Child> ch, std::shared_ptr<const std::vector<uint8_t>> screen, int w, int h) {
  std::string px;
  for (int k = 0; k < kLoopPictures; k++) {
    drawLoopPicture(px, *screen, w, h, k);
    if (co_await ch->write(px)) break;
  }
  ch->closeStdin();
}

// The loop for this screen's size, encoded on first use; nullptr when it cannot be made.
task<std::shared_ptr<Loop>> loopFor(DeviceConn& c) {
  Device& d = c.device();
  auto img = co_await d.screen->raw();
  if (!img.rgb || img.w < 1 || img.h < 1) co_return nullptr;
  const auto key = std::make_pair(img.w, img.h);
  if (auto it = loops().find(key); it != loops().end()) {
    auto l = it->second;
    for (int i = 0; i < 600 && !l->ready && !c.stopped(); i++) co_await sleepFor(std::chrono::milliseconds(50));
    co_return l->ready && !l->failed ? l : nullptr;
  }
  auto l = std::make_shared<Loop>();
  l->w = img.w;
  l->h = img.h;
  loops()[key] = l;
  Child::Options opt;
  opt.err = false;
  opt.errToParent = true;
  auto ch = Child::Start(encoderArgs(img.w, img.h, 10), opt);
  if (ch) {
    spawn(writeLoopPictures(*ch, img.rgb, img.w, img.h));
    FlvToAnnexB cut;
    std::string buf(1 << 16, '\0');
    bool ok = true;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (ok && Clock::now() < deadline) {
      auto r = co_await (*ch)->readSome(Child::Stream::Out, buf.data(), buf.size());
      if (!r || *r == 0) break;
      ok = cut.feed(std::string_view(buf.data(), *r), [&](FlvToAnnexB::Unit u) { l->units.push_back(std::move(u)); });
    }
    (*ch)->kill();
  } else {
    logLine("sim h264: starting ffmpeg: " + ch.err.text());
  }
  l->failed = l->units.size() != static_cast<size_t>(kLoopPictures) || !l->units[0].key;
  if (l->failed) {
    logLine(strf("sim h264: the steady loop came out as %zu pictures; not used", l->units.size()));
    loops().erase(key);  // the next viewer tries again
  }
  l->ready = true;
  co_return l->failed ? nullptr : l;
}

class H264LoopSender : public VideoSender {
 public:
  explicit H264LoopSender(DeviceConn& c) : c_(c) {}

  const char* name() const override { return "h264"; }

  void keyframe() override {
    next_ = 0;
    c_.requestFrame();
  }

  task<void> run() override {
    DeviceConn& c = c_;
    auto loop = co_await loopFor(c);
    if (!loop) co_return;
    Clock::time_point lastSent{};
    while (co_await c.pictureDue(0, lastSent, nullptr)) {
      lastSent = Clock::now();
      sendUnit(c, loop->units[next_], loop->w, loop->h);
      next_ = (next_ + 1) % loop->units.size();
    }
  }

 private:
  DeviceConn& c_;
  size_t next_ = 0;
};

VideoRegistrar regSteady("h264_steady", [](DeviceConn& c) { return std::make_unique<H264LoopSender>(c); });

}  // namespace

}  // namespace orvik::sim
