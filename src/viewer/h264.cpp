// H.264 decoding through ffmpeg: the decoder process, the cutting of its output into JPEG
// images, and the session's handling of H.264 messages.
#include "viewer/h264.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/child.h"
#include "core/log.h"
#include "core/text.h"
#include "viewer/session.h"

namespace orvik::viewer {

namespace {

// Read once: it is asked for every message.
bool h264Debug() {
  static const bool on = [] {
    const char* e = std::getenv("ORVIK_H264_DEBUG");
    return e && *e;
  }();
  return on;
}

// Best effort: the dump is for diagnosis only.
void dumpAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    b.remove_prefix(static_cast<size_t>(n));
  }
}

size_t findPair(const std::string& s, unsigned char a, unsigned char b, size_t from) {
  const size_t n = s.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = from; i + 1 < n;) {
    const void* hit = std::memchr(p + i, a, n - 1 - i);
    if (!hit) return std::string::npos;
    i = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p);
    if (p[i + 1] == b) return i;
    ++i;
  }
  return std::string::npos;
}

constexpr const char* kNoFfmpegFailure =
    "この端末は H.264 で画面を送ります。復号に ffmpeg が要ります(場所は ORVIK_FFMPEG で指定できます)";
constexpr size_t kMaxMeta = 120;

}  // namespace

// ---- cutting ffmpeg's output ---------------------------------------------------------------

void JpegCutter::feed(std::string_view chunk, const std::function<void(std::string)>& emit) {
  buf_.append(chunk);
  for (;;) {
    size_t s = findPair(buf_, 0xFF, 0xD8, 0);
    if (s == std::string::npos) {
      if (buf_.size() > kMaxNoMarker) buf_.clear();
      eoiFrom_ = 0;
      return;
    }
    size_t e = findPair(buf_, 0xFF, 0xD9, std::max(s + 2, s == 0 ? eoiFrom_ : 0));
    if (e == std::string::npos) {
      if (s > 0) buf_.erase(0, s);
      if (buf_.size() > kMaxImage) {
        buf_.clear();
        eoiFrom_ = 0;
        return;
      }
      // The last byte may be the FF of a marker split across reads: search again from it.
      eoiFrom_ = buf_.size() - 1;
      return;
    }
    std::string img = buf_.substr(s, e + 2 - s);
    buf_.erase(0, e + 2);
    eoiFrom_ = 0;
    emit(std::move(img));
  }
}

// ---- the decoder ---------------------------------------------------------------------------

std::vector<std::string> ffmpegArgs() {
  // The required arguments in their order, plus what keeps the stream live: no probing of the
  // input (ffmpeg would otherwise hold back its first ~150 pictures), and one thread for the
  // output so that no picture waits in a frame-threading queue.
  return {"-hide_banner", "-loglevel", "error", "-flags", "low_delay",
          "-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0",
          "-f", "h264", "-i", "pipe:0",
          "-f", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", "-threads", "1", "pipe:1"};
}

std::string_view withoutLeadingDelimiter(std::string_view d) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  // 00 00 00 01 09 xx or 00 00 01 09 xx: start code, NAL type 9, one byte of payload.
  if (d.size() >= 6 && at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) == 1 && (at(4) & 0x1F) == 9)
    return d.substr(6);
  if (d.size() >= 5 && at(0) == 0 && at(1) == 0 && at(2) == 1 && (at(3) & 0x1F) == 9) return d.substr(5);
  return d;
}

struct H264Decoder::Shared {
  bool dead = false;
  bool detached = false;  // the decoder is gone: its images go nowhere
  Callback out;
};

namespace {

// The reader task: holds the process and the shared flags, never the decoder itself, so that a
// decoder dropped by its session goes away (and kills its ffmpeg) at once.
task<void> readOutput(std::shared_ptr<Child> c, std::shared_ptr<H264Decoder::Shared> sh) {
  std::string buf(65536, '\0');
  JpegCutter cut;
  const bool debug = h264Debug();
  auto emit = [&](std::string img) {
    if (debug) logLine(strf("h264: decoded %zu bytes", img.size()));
    if (!sh->detached && sh->out) sh->out(std::move(img));
  };
  for (;;) {
    auto r = co_await c->readSome(Child::Stream::Out, buf.data(), buf.size());
    if (!r || *r == 0) {
      sh->dead = true;
      if (debug) logLine("h264: reader ended: " + (r ? std::string("EOF") : r.err.text()));
      co_return;
    }
    cut.feed(std::string_view(buf.data(), *r), emit);
  }
}

}  // namespace

Result<std::shared_ptr<H264Decoder>> H264Decoder::start(const std::string& ffmpeg, Callback out) {
  if (ffmpeg.empty()) return Error(ErrCode::DecoderUnavailable, "ffmpeg が見つかりません");
  std::vector<std::string> argv{ffmpeg};
  for (auto& a : ffmpegArgs()) argv.push_back(a);
  Child::Options opt;
  opt.err = false;
  opt.errToParent = h264Debug();
  auto c = Child::Start(argv, opt);
  if (!c) return c.err;

  std::shared_ptr<H264Decoder> d(new H264Decoder());
  d->cmd_ = *c;
  d->sh_ = std::make_shared<Shared>();
  d->sh_->out = std::move(out);
  if (const char* p = std::getenv("ORVIK_H264_DUMP"); p && *p) {
    // Diagnosis only: without the file the decoder runs as usual.
    d->dump_ = ::open(p, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  spawn(readOutput(d->cmd_, d->sh_));
  return d;
}

H264Decoder::~H264Decoder() {
  if (sh_) {
    sh_->dead = true;
    sh_->detached = true;
  }
  if (cmd_) {
    cmd_->kill();    // nothing when already reaped; the reaper collects it otherwise
    cmd_->cancel();  // ends the reader task
  }
  if (dump_ >= 0) ::close(dump_);
}

bool H264Decoder::Dead() const { return sh_->dead; }
pid_t H264Decoder::pid() const { return cmd_->pid(); }

task<void> H264Decoder::Write(std::string_view data) {
  if (sh_->dead) co_return;
  auto self = shared_from_this();
  // A delimiter the device put first would make two in a row with ours after the previous
  // message: exactly one between access units.
  // The data goes as it lies, the delimiter after it (no copy of a keyframe's megabytes).
  std::string_view body = withoutLeadingDelimiter(data);
  if (dump_ >= 0) {
    dumpAll(dump_, body);
    dumpAll(dump_, kAccessUnitDelimiter);
  }
  // An ffmpeg that takes nothing for this long is stuck: it is killed, so that the session's
  // reading (which waits here) goes on, and the next keyframe starts a fresh one.
  const auto deadline = deadlineAfter(seam("H264_WRITE", kWriteLimit));
  Error e = co_await cmd_->write(body, deadline);
  if (!e) e = co_await cmd_->write(kAccessUnitDelimiter, deadline);
  if (e) sh_->dead = true;
  if (e.is(ErrKind::Timeout)) {
    cmd_->kill();    // reaped by the child's reaper
    cmd_->cancel();  // its pipes close; the reader task ends
  }
}

task<void> H264Decoder::Close() {
  auto self = shared_from_this();
  sh_->dead = true;
  cmd_->closeStdin();  // end of stream; a pending Write ends with an error
  auto st = co_await cmd_->wait(std::chrono::seconds(2));
  if (!st) {
    cmd_->kill();
    // After SIGKILL the exit follows at once; the limit only guards the wait itself.
    co_await cmd_->wait(std::chrono::seconds(5));
  }
}

Result<std::shared_ptr<H264Decoder>> newH264Decoder(H264Decoder::Callback out) {
  return H264Decoder::start(ffmpegPath(), std::move(out));
}

task<void> closeDecoder(std::shared_ptr<H264Decoder> d) {
  if (d) co_await d->Close();
}

// ---- the session's H.264 messages ------------------------------------------------------------

task<void> Session::onH264(std::string_view payload) {
  if (payload.size() < 12) co_return;
  auto self = shared_from_this();
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  frameMeta meta;
  meta.seq = (uint32_t(p[1]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 8) | p[4];
  const bool key = p[5] == 1;
  meta.w = (p[8] << 8) | p[9];
  meta.h = (p[10] << 8) | p[11];

  // A session being closed starts nothing: Close has taken its decoder already.
  if (closed_) co_return;
  if (dec && dec->Dead()) {
    dec.reset();
    gotKey = false;
    h264Meta.clear();
  }
  if (decFail) co_return;
  auto askKey = [this]() -> task<void> {
    Json m = Json::object();
    m["t"] = "keyframe";
    co_await SendCtrl(m);
  };
  if (!dec) {
    if (!key) {
      co_await askKey();
      co_return;
    }
    std::weak_ptr<Session> weak = self;
    auto d = newH264Decoder([weak](std::string jpeg) {
      if (auto s = weak.lock()) s->onDecoded(std::move(jpeg));
    });
    if (!d) {
      decFail = true;
      fail(ErrCode::DecoderUnavailable, kNoFfmpegFailure);
      co_return;
    }
    dec = *d;
    gotKey = false;
  }
  if (!gotKey) {
    if (!key) {
      co_await askKey();
      co_return;
    }
    gotKey = true;
  }
  h264Meta.push_back(meta);
  if (h264Meta.size() > kMaxMeta) h264Meta.erase(h264Meta.begin(), h264Meta.end() - kMaxMeta);

  std::string_view data = payload.substr(12);
  if (h264Debug()) {
    logLine(strf("h264: in seq=%u key=%s %dx%d %zu bytes head=", meta.seq, key ? "true" : "false", meta.w, meta.h,
                 data.size()) +
            hexSpaced(reinterpret_cast<const uint8_t*>(data.data()), std::min<size_t>(data.size(), 8)));
  }
  auto d = dec;  // the write may outlast the session's hold on this decoder
  co_await d->Write(data);
}

}  // namespace orvik::viewer
