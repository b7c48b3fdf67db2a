#include "ocr/bands.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace orvik::ocr {

namespace {

// A change of brightness between neighbours larger than this counts as an edge. Glyph edges
// are far sharper; soft wallpaper patterns and JPEG noise stay below it.
constexpr int kEdge = 56;
// Rows on each side of a candidate cut whose edges count against it: a cut lands in the middle
// of a quiet gap, not right against the text above or below.
constexpr int kQuietReach = 6;
// No band's share is thinner than this.
constexpr int kMinShare = 2 * kOverlap;

// Edges along each row.
std::vector<int64_t> rowInk(const Image& img) {
  std::vector<int64_t> ink(size_t(std::max(img.h, 0)), 0);
  const int ch = img.channels;
  if (img.empty() || ch <= 0) return ink;
  std::vector<int> grey(size_t(img.w));
  for (int y = 0; y < img.h; ++y) {
    const uint8_t* p = img.row(y);
    for (int x = 0; x < img.w; ++x, p += ch) grey[size_t(x)] = ch >= 3 ? (2 * p[0] + 5 * p[1] + p[2]) >> 3 : p[0];
    int64_t n = 0;
    for (int x = 1; x < img.w; ++x) n += std::abs(grey[size_t(x)] - grey[size_t(x) - 1]) > kEdge;
    ink[size_t(y)] = n;
  }
  return ink;
}

// In 64 bits: a box at the table reader's coordinate bound reaches past what an int holds.
int64_t overlapArea(const vision::Word& a, const vision::Word& b) {
  int64_t w = std::min(int64_t(a.X) + a.W, int64_t(b.X) + b.W) - std::max(a.X, b.X);
  int64_t h = std::min(int64_t(a.Y) + a.H, int64_t(b.Y) + b.H) - std::max(a.Y, b.Y);
  return w > 0 && h > 0 ? w * h : 0;
}

// The same word read by two bands: same text, and the smaller box mostly inside the other.
bool sameWord(const vision::Word& a, const vision::Word& b) {
  if (a.Text != b.Text) return false;
  int64_t smaller = std::min(int64_t(a.W) * a.H, int64_t(b.W) * b.H);
  return smaller > 0 ? 2 * overlapArea(a, b) >= smaller : a.X == b.X && a.Y == b.Y;
}

}  // namespace

int bandsFor(int height) { return std::clamp(height / kBandRows, 1, kMaxBands); }

namespace {

std::vector<Band> planCuts(const Image& img, int n);

}  // namespace

std::vector<Band> planBands(const Image& img, int parts) {
  const int h = std::max(img.h, 0);
  return planCuts(img, std::min({parts, bandsFor(h), h / kMinShare}));
}

std::vector<Band> planBandsOf(const Image& img, int rows) {
  const int h = std::max(img.h, 0);
  return planCuts(img, std::min({h / std::max(rows, 1), 16, h / kMinShare}));
}

namespace {

std::vector<Band> planCuts(const Image& img, int n) {
  const int h = std::max(img.h, 0);
  if (n < 2) return {Band{0, h, 0, h}};

  auto ink = rowInk(img);
  std::vector<int64_t> sum(size_t(h) + 1, 0);  // prefix sums of ink
  for (int y = 0; y < h; ++y) sum[size_t(y) + 1] = sum[size_t(y)] + ink[size_t(y)];
  auto cost = [&](int r) {
    int a = std::max(0, r - kQuietReach), b = std::min(h, r + kQuietReach + 1);
    return sum[size_t(b)] - sum[size_t(a)];
  };

  std::vector<int> cuts{0};
  for (int k = 1; k < n; ++k) {
    const int target = int(int64_t(h) * k / n);
    const int reach = h / (3 * n);
    int lo = std::max(cuts.back() + kMinShare, target - reach);
    int hi = std::min(h - (n - k) * kMinShare, target + reach);
    if (lo > hi) break;
    int best = lo;
    for (int r = lo; r <= hi; ++r) {
      int64_t c = cost(r), cb = cost(best);
      if (c < cb || (c == cb && std::abs(r - target) < std::abs(best - target))) best = r;
    }
    cuts.push_back(best);
  }
  cuts.push_back(h);

  std::vector<Band> bands;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    Band b;
    b.ownTop = cuts[i];
    b.ownEnd = cuts[i + 1];
    b.top = i == 0 ? 0 : std::max(0, b.ownTop - kOverlap);
    int end = i + 2 == cuts.size() ? h : std::min(h, b.ownEnd + kOverlap);
    b.rows = end - b.top;
    bands.push_back(b);
  }
  return bands;
}

}  // namespace

std::vector<vision::Word> mergeBands(const std::vector<Band>& bands,
                                     const std::vector<std::vector<vision::Word>>& words) {
  std::vector<vision::Word> out;
  size_t prevStart = 0;  // where the previous band's words begin in `out`
  for (size_t i = 0; i < bands.size() && i < words.size(); ++i) {
    const Band& b = bands[i];
    const size_t start = out.size();
    for (vision::Word w : words[i]) {
      w.Y += b.top;
      w.CY = w.Y + w.H / 2;
      if (w.CY < b.ownTop || w.CY >= b.ownEnd) continue;
      bool twice = false;
      for (size_t j = prevStart; j < start && !twice; ++j) twice = sameWord(out[j], w);
      if (!twice) out.push_back(std::move(w));
    }
    prevStart = start;
  }
  return out;
}

}  // namespace orvik::ocr
