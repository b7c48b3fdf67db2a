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

task<void> readEncoder(std::shared_ptr<Encoder> e, std::weak_ptr<DeviceConn> wc) {
  FlvToAnnexB cut;
  std::string buf(1 << 16, '\0');
  for (;;) {
    auto r = co_await e->child->readSome(Child::Stream::Out, buf.data(), buf.size());
    if (!r || *r == 0) break;
    auto c = wc.lock();
    if (!c || c->stopped() || !e->live) break;
    bool ok = cut.feed(std::string_view(buf.data(), *r), [&](FlvToAnnexB::Unit u) {
      if (u.key && c->device().faults.withholdKeyframes) return;
      const int64_t startedNs = monoNs();
      std::string payload;
      payload.reserve(12 + u.data.size());
      payload.push_back(2);
      const uint32_t seq = c->nextSeq();
      for (int k = 3; k >= 0; k--) payload.push_back(static_cast<char>(seq >> (8 * k)));
      payload.push_back(u.key ? 1 : 0);
      payload.push_back(0);
      payload.push_back(0);
      payload.push_back(static_cast<char>(e->w >> 8));
      payload.push_back(static_cast<char>(e->w));
      payload.push_back(static_cast<char>(e->h >> 8));
      payload.push_back(static_cast<char>(e->h));
      payload.append(u.data);
      c->sendSealed(2, payload);
      c->countFrame(seq, startedNs);
    });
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

}  // namespace

}  // namespace orvik::sim
