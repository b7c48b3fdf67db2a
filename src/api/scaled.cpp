// Scaled screen pictures: the fit, the work on the CPU pool, and the per-session memory of the
// last scaled images so that many pollers of one frame cost one encode.
//
// Work handed to offloadCpu is always a named lambda: g++ 12 destroys the captures of a lambda
// written inside a co_await expression twice.
#include "api/scaled.h"

#include <algorithm>
#include <exception>
#include <map>
#include <vector>

#include "core/image.h"
#include "core/text.h"

namespace orvik::api {

namespace {

constexpr int kDefaultQuality = 80;
// Distinct (size, quality) pairs kept per session: a model and the status page ask for a few
// sizes at most; anything beyond this evicts the least recently asked.
constexpr size_t kSizesPerSession = 4;

// Worker threads only: decode, fit, resize when it shrinks, encode. Nothing shrinking and no
// quality asked gives the bytes as they are.
Result<ScaledImage> scaleBytes(const std::shared_ptr<const std::string>& bytes, int maxW, int maxH, int quality,
                               uint32_t seq, bool keepWhenUnchanged) {
  try {
    auto img = decodeImage(*bytes);
    if (!img) return img.err;
    const Fit fit = fitWithin(img->w, img->h, maxW, maxH);
    const bool same = fit.w == img->w && fit.h == img->h;
    if (same && keepWhenUnchanged && quality < 0) return ScaledImage{bytes, img->w, img->h, 1, seq};
    const int q = quality < 0 ? kDefaultQuality : std::clamp(quality, 1, 100);
    auto jpeg = same ? encodeJPEG(*img, q) : encodeJPEG(resizeArea(*img, fit.w, fit.h), q);
    if (!jpeg) return jpeg.err;
    return ScaledImage{std::make_shared<const std::string>(std::move(*jpeg)), fit.w, fit.h, fit.scale, seq};
  } catch (const std::exception& ex) {
    return Error(std::string("image: ") + ex.what());
  }
}

// One scaled image of one frame, made once; those who ask while it is being made wait for it.
struct Entry {
  viewer::FramePtr frame;
  int maxW = 0, maxH = 0, quality = 0;
  bool ready = false;
  Result<ScaledImage> result;
  Notifier done;
};

// Whatever ends the making of an entry (its result, an exception, the maker's coroutine being
// destroyed) lets those who wait for it go.
struct Finish {
  std::shared_ptr<Entry> e;
  ~Finish() {
    if (e && !e->ready) {
      e->result = Error("image: scaling did not finish");
      e->ready = true;
      e->done.notifyAll();
    }
  }
};

struct SessionCache {
  std::weak_ptr<viewer::Session> session;
  std::vector<std::shared_ptr<Entry>> entries;  // least recently asked first
};

// Loop thread only. Keyed by the session's address; the weak pointer tells a live session from
// a new one that happens to live at the address of an ended one.
std::map<const viewer::Session*, SessionCache>& caches() {
  static std::map<const viewer::Session*, SessionCache> m;
  return m;
}

// Forgets the images of sessions that have ended (or are gone).
void prune() {
  auto& m = caches();
  for (auto it = m.begin(); it != m.end();) {
    auto s = it->second.session.lock();
    if (!s || s->Closed()) it = m.erase(it);
    else ++it;
  }
}

}  // namespace

static_assert(kMaxBoundSide > kMaxImageSide, "a bound past every side must shrink nothing");
int boundSide(int64_t v) { return int(std::clamp<int64_t>(v, 0, kMaxBoundSide)); }

Fit fitWithin(int w, int h, int maxW, int maxH) {
  w = std::max(w, 1);
  h = std::max(h, 1);
  const bool overW = maxW > 0 && w > maxW, overH = maxH > 0 && h > maxH;
  if (!overW && !overH) return Fit{w, h, 1};
  // The tighter bound decides: width when maxW/w <= maxH/h (compared without division).
  const bool byWidth = overW && (!overH || int64_t(maxW) * h <= int64_t(maxH) * w);
  Fit f;
  if (byWidth) {
    f.w = maxW;
    f.h = int((int64_t(h) * maxW * 2 + w) / (int64_t(w) * 2));  // rounded to the nearest pixel
    if (maxH > 0) f.h = std::min(f.h, maxH);
  } else {
    f.h = maxH;
    f.w = int((int64_t(w) * maxH * 2 + h) / (int64_t(h) * 2));
    if (maxW > 0) f.w = std::min(f.w, maxW);
  }
  f.w = std::max(f.w, 1);
  f.h = std::max(f.h, 1);
  f.scale = double(f.w) / double(w);
  return f;
}

std::string scaleText(double scale) { return strf("%.6g", scale); }

size_t scaledCacheSessions() {
  prune();
  return caches().size();
}

task<Result<ScaledImage>> scaledFrame(const std::shared_ptr<viewer::Session>& s, viewer::FramePtr f, int maxW,
                                      int maxH, int quality) {
  std::shared_ptr<viewer::Session> session = s;  // the caller's pointer may not outlive a suspension
  if (!f || !f->JPEG) co_return Error(ErrCode::NoFrame, "まだ 1 枚も画面が来ていません", ErrKind::NoFrame);
  if (quality >= 0) quality = std::clamp(quality, 1, 100);
  if (f->W > 0 && f->H > 0 && quality < 0) {
    const Fit fit = fitWithin(f->W, f->H, maxW, maxH);
    if (fit.w == f->W && fit.h == f->H) {
      ScaledImage own{f->JPEG, f->W, f->H, 1, f->Seq};  // named: see offload() on braced prvalues
      co_return own;
    }
  }

  prune();
  std::shared_ptr<Entry> e;
  if (session) {
    SessionCache& c = caches()[session.get()];
    if (c.session.lock() != session) c = SessionCache{session, {}};
    // Only the frame being asked for is worth keeping: images of older frames go.
    std::erase_if(c.entries, [&](const std::shared_ptr<Entry>& x) { return x->frame != f; });
    auto it = std::find_if(c.entries.begin(), c.entries.end(), [&](const std::shared_ptr<Entry>& x) {
      return x->maxW == maxW && x->maxH == maxH && x->quality == quality;
    });
    if (it != c.entries.end()) {
      e = *it;
      c.entries.erase(it);
      c.entries.push_back(e);  // most recently asked last
      while (!e->ready) co_await waitAnyOf(Clock::time_point::max(), &e->done);
      co_return e->result;
    }
    e = std::make_shared<Entry>();
    e->frame = f;
    e->maxW = maxW;
    e->maxH = maxH;
    e->quality = quality;
    c.entries.push_back(e);
    if (c.entries.size() > kSizesPerSession) c.entries.erase(c.entries.begin());
  }

  Finish finish{e};
  auto job = [jpeg = f->JPEG, maxW, maxH, quality, seq = f->Seq]() {
    return scaleBytes(jpeg, maxW, maxH, quality, seq, true);
  };
  Result<ScaledImage> r = co_await offloadCpu(std::move(job));
  if (e) {
    e->result = r;
    e->ready = true;
    e->done.notifyAll();
  }
  co_return r;
}

task<Result<ScaledImage>> scaleImage(std::shared_ptr<const std::string> bytes, int maxW, int maxH, int quality) {
  if (!bytes) co_return Error("image: unknown format");
  auto job = [bytes = std::move(bytes), maxW, maxH, quality]() {
    return scaleBytes(bytes, maxW, maxH, quality < 0 ? kDefaultQuality : quality, 0, false);
  };
  co_return co_await offloadCpu(std::move(job));
}

}  // namespace orvik::api
