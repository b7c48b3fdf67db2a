#include "viewer/blink.h"

#include <algorithm>
#include <cstdlib>

namespace orvik::viewer {

namespace {

constexpr int kMargin = 2;       // a blinker's box reaches this far past its first difference
constexpr int kStrong = 64;      // a difference this large is the bar itself, not ringing around it
constexpr int kBarMaxW = 3;      // a caret is at most this wide ...
constexpr int kBarMinH = 6;      // ... and at least this tall

std::vector<uint8_t> cut(const Image& img, const BlinkFilter::Box& b) {
  std::vector<uint8_t> out;
  out.reserve(size_t(b.w) * size_t(b.h) * size_t(img.channels));
  for (int y = b.y; y < b.y + b.h; ++y) {
    const uint8_t* p = img.row(y) + size_t(b.x) * size_t(img.channels);
    out.insert(out.end(), p, p + size_t(b.w) * size_t(img.channels));
  }
  return out;
}

bool alike(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::abs(int(a[i]) - int(b[i])) > BlinkFilter::kTolerance) return false;
  return true;
}

bool inside(const BlinkFilter::Box& in, const BlinkFilter::Box& out) {
  return in.x >= out.x && in.y >= out.y && in.x + in.w <= out.x + out.w && in.y + in.h <= out.y + out.h;
}

}  // namespace

BlinkFilter::Box BlinkFilter::diffBox(const Image& a, const Image& b, int tol) {
  int x0 = a.w, y0 = a.h, x1 = -1, y1 = -1;
  const int ch = a.channels;
  for (int y = 0; y < a.h; ++y) {
    const uint8_t* p = a.row(y);
    const uint8_t* q = b.row(y);
    const size_t n = a.stride();
    size_t i = 0;
    // Whole equal runs first: most of a screen does not change.
    while (i < n && std::abs(int(p[i]) - int(q[i])) <= tol) ++i;
    if (i == n) continue;
    size_t j = n;
    while (j > i && std::abs(int(p[j - 1]) - int(q[j - 1])) <= tol) --j;
    x0 = std::min(x0, int(i) / ch);
    x1 = std::max(x1, int(j - 1) / ch);
    y0 = std::min(y0, y);
    y1 = y;
  }
  if (x1 < 0) return {};
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

void BlinkFilter::start(Image ref) {
  ref_ = std::move(ref);
  haveRef_ = !ref_.empty();
  haveBlinker_ = confirmed_ = false;
}

bool BlinkFilter::counts(Image next) {
  if (next.empty()) return true;
  auto adopt = [&] {
    ref_ = std::move(next);
    haveRef_ = true;
    return true;
  };
  if (!haveRef_ || next.w != ref_.w || next.h != ref_.h || next.channels != ref_.channels) {
    haveBlinker_ = false;
    return adopt();
  }
  const Box d = diffBox(ref_, next, kTolerance);
  if (d.empty()) return !(haveBlinker_ && confirmed_);

  // A known blinker showing one of its two states.
  if (haveBlinker_ && inside(d, box_)) {
    auto now = cut(next, box_);
    if (confirmed_ && (alike(now, before_) || alike(now, after_))) return false;
    if (!confirmed_ && alike(now, before_) && alike(cut(ref_, box_), after_)) {
      confirmed_ = true;  // back to where it was: it toggles
      return false;
    }
  }
  if (d.w > kMaxW || d.h > kMaxH) {
    haveBlinker_ = false;
    return adopt();
  }

  // A new small change: remember its box and both states.
  box_ = {std::max(0, d.x - kMargin), std::max(0, d.y - kMargin), 0, 0};
  box_.w = std::min(ref_.w, d.x + d.w + kMargin) - box_.x;
  box_.h = std::min(ref_.h, d.y + d.h + kMargin) - box_.y;
  before_ = cut(ref_, box_);
  after_ = cut(next, box_);
  haveBlinker_ = true;
  const Box bar = diffBox(ref_, next, kStrong);
  confirmed_ = !bar.empty() && bar.w <= kBarMaxW && bar.h >= kBarMinH && bar.h >= 2 * bar.w;
  if (confirmed_) return false;  // a caret appearing or going
  return adopt();
}

}  // namespace orvik::viewer
