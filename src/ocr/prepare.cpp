#include "ocr/prepare.h"

#include <leptonica/allheaders.h>

#include "core/image.h"
#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace orvik::ocr {

namespace {

constexpr int kInk = 48;      // a pixel this far from its tile's ground is ink (either polarity)
constexpr int kTile = 24;      // polarity is decided per tile of this size
constexpr int kDarkGround = 80;  // a tile without text this dark belongs to a dark ground

// Grey copy of any picture (8 bpp, no colour map).
UniquePix greyOf(Pix* pix) {
  if (pixGetDepth(pix) == 8 && !pixGetColormap(pix)) return UniquePix(pixClone(pix));
  if (pixGetDepth(pix) == 32) return UniquePix(pixConvertRGBToLuminance(pix));
  return UniquePix(pixConvertTo8(pix, 0));
}

struct Grey {
  int w = 0, h = 0;
  std::vector<uint8_t> v;
  uint8_t at(int x, int y) const { return v[size_t(y) * size_t(w) + size_t(x)]; }
};

Grey pixelsOf(Pix* g) {
  Grey out;
  out.w = pixGetWidth(g);
  out.h = pixGetHeight(g);
  out.v.resize(size_t(out.w) * size_t(out.h));
  const l_uint32* data = pixGetData(g);
  const int wpl = pixGetWpl(g);
  for (int y = 0; y < out.h; ++y) {
    const l_uint32* line = data + size_t(y) * size_t(wpl);
    for (int x = 0; x < out.w; ++x) out.v[size_t(y) * size_t(out.w) + size_t(x)] = uint8_t(GET_DATA_BYTE(line, x));
  }
  return out;
}

// The ground of each tile: the median of its pixels (text covers less than half of a tile).
struct Grounds {
  int cols = 0, rows = 0;
  std::vector<uint8_t> median;
  uint8_t at(int x, int y) const { return median[size_t(y / kTile) * size_t(cols) + size_t(x / kTile)]; }
};

Grounds groundsOf(const Grey& g) {
  Grounds out;
  out.cols = (g.w + kTile - 1) / kTile;
  out.rows = (g.h + kTile - 1) / kTile;
  out.median.resize(size_t(out.cols) * size_t(out.rows));
  for (int ty = 0; ty < out.rows; ++ty)
    for (int tx = 0; tx < out.cols; ++tx) {
      int hist[256] = {0};
      int count = 0;
      for (int y = ty * kTile; y < std::min(g.h, (ty + 1) * kTile); ++y)
        for (int x = tx * kTile; x < std::min(g.w, (tx + 1) * kTile); ++x, ++count) ++hist[g.at(x, y)];
      int m = 0;
      for (int acc = 0; m < 255; ++m) {
        acc += hist[m];
        if (2 * acc >= count) break;
      }
      out.median[size_t(ty) * size_t(out.cols) + size_t(tx)] = uint8_t(m);
    }
  return out;
}

// 1 bpp mask of ink: pixels far from their tile's ground, lighter or darker.
UniquePix inkMask(const Grey& g, const Grounds& gr) {
  UniquePix mask(pixCreate(g.w, g.h, 1));
  if (!mask) return nullptr;
  l_uint32* data = pixGetData(mask.get());
  const int wpl = pixGetWpl(mask.get());
  for (int y = 0; y < g.h; ++y) {
    l_uint32* line = data + size_t(y) * size_t(wpl);
    for (int x = 0; x < g.w; ++x)
      if (std::abs(int(g.at(x, y)) - int(gr.at(x, y))) > kInk) SET_DATA_BIT(line, x);
  }
  return mask;
}

int medianGlyph(Pix* mask) {
  UniqueBoxa boxes(pixConnCompBB(mask, 8));
  if (!boxes) return 0;
  std::vector<int> heights;
  const int n = boxaGetCount(boxes.get());
  for (int i = 0; i < n; ++i) {
    l_int32 x, y, w, h;
    if (boxaGetBoxGeometry(boxes.get(), i, &x, &y, &w, &h) != 0) continue;
    // Glyph-like: neither a speck nor a rule, a frame or a picture.
    if (h >= 4 && h <= 64 && w >= 1 && w <= 2 * h + 4 && w * h >= 8) heights.push_back(h);
  }
  if (heights.size() < 3) return 0;
  std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
  return heights[heights.size() / 2];
}

// Light text on a dark ground made dark on light, tile by tile: a tile whose ink is brighter
// than its ground is inverted; a tile without ink follows its darkness.
void invertLightText(Pix* g) {
  const int w = pixGetWidth(g), h = pixGetHeight(g);
  l_uint32* data = pixGetData(g);
  const int wpl = pixGetWpl(g);
  for (int ty = 0; ty < h; ty += kTile) {
    for (int tx = 0; tx < w; tx += kTile) {
      const int x1 = std::min(w, tx + kTile), y1 = std::min(h, ty + kTile);
      int hist[256] = {0};
      int count = 0;
      for (int y = ty; y < y1; ++y) {
        const l_uint32* line = data + size_t(y) * size_t(wpl);
        for (int x = tx; x < x1; ++x, ++count) ++hist[GET_DATA_BYTE(line, x)];
      }
      int median = 0;
      for (int acc = 0; median < 256; ++median) {
        acc += hist[median];
        if (2 * acc >= count) break;
      }
      int64_t lighter = 0, darker = 0;
      for (int v = 0; v < 256; ++v) {
        if (v > median + kInk) lighter += hist[v];
        if (v < median - kInk) darker += hist[v];
      }
      bool invert = (lighter + darker >= 4) ? lighter > darker : median < kDarkGround;
      if (!invert) continue;
      for (int y = ty; y < y1; ++y) {
        l_uint32* line = data + size_t(y) * size_t(wpl);
        for (int x = tx; x < x1; ++x) SET_DATA_BYTE(line, x, 255 - GET_DATA_BYTE(line, x));
      }
    }
  }
}

bool parseInt(std::string_view s, long long& v) {
  if (s.empty() || s.size() > 18) return false;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return false;
  v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (s[0] == '-') v = -v;
  return true;
}

long long floorDiv(long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
long long ceilDiv(long long a, long long b) { return -floorDiv(-a, b); }

}  // namespace

namespace {

int glyphHeightOf(const Grey& px) {
  if (px.w < 4 || px.h < 4) return 0;
  UniquePix mask = inkMask(px, groundsOf(px));
  return mask ? medianGlyph(mask.get()) : 0;
}

}  // namespace

int glyphHeight(Pix* pix) {
  if (!pix) return 0;
  UniquePix g = greyOf(pix);
  if (!g) return 0;
  return glyphHeightOf(pixelsOf(g.get()));
}

int glyphHeight(const unsigned char* grey, int w, int h) {
  if (!grey || w <= 0 || h <= 0) return 0;
  Grey px;
  px.w = w;
  px.h = h;
  px.v.assign(grey, grey + size_t(w) * size_t(h));
  return glyphHeightOf(px);
}

int scaleFor(int glyphHeight) {
  if (glyphHeight <= 0 || glyphHeight >= kSmallText) return 1;
  return glyphHeight < 7 ? 3 : 2;
}

Prepared prepare(Pix* pix) {
  Prepared out;
  const int glyph = glyphHeight(pix);
  int scale = scaleFor(glyph);
  // The picture may be as large as any decoded image; its enlargement stays within the same
  // bound, so a huge frame costs a worker no more memory than the largest picture it may read.
  const int64_t pixels = int64_t(pixGetWidth(pix)) * int64_t(pixGetHeight(pix));
  while (scale > 1 && pixels * scale * scale > kMaxImagePixels) --scale;
  if (scale == 1) return out;
  UniquePix g = greyOf(pix);
  if (!g) return out;
  invertLightText(g.get());
  UniquePix big(pixScaleGrayLI(g.get(), float(scale), float(scale)));
  if (!big) return out;
  out.pix = std::move(big);
  out.scale = scale;
  out.glyph = glyph * scale;
  return out;
}

std::vector<Rect> unreadText(Pix* binary, const std::vector<Rect>& read, int glyph, int limit) {
  std::vector<Rect> out;
  if (!binary || pixGetDepth(binary) != 1 || glyph <= 0 || limit <= 0) return out;
  UniqueBoxa boxes(pixConnCompBB(binary, 8));
  if (!boxes) return out;
  const int n = boxaGetCount(boxes.get());
  std::vector<Rect> shapes;
  for (int i = 0; i < n; ++i) {
    Rect r;
    if (boxaGetBoxGeometry(boxes.get(), i, &r.x, &r.y, &r.w, &r.h) != 0) continue;
    // Glyph-sized: a dot or a minus sign is small, frames, rules and pictures are large.
    if (r.h > 2 * glyph || r.w > 3 * glyph || r.w * r.h < 2) continue;
    bool covered = false;
    for (const Rect& w : read)
      if (r.x + r.w > w.x - 2 && r.x < w.x + w.w + 2 && r.y + r.h > w.y - 2 && r.y < w.y + w.h + 2) {
        covered = true;
        break;
      }
    if (!covered) shapes.push_back(r);
  }
  // Too many loose shapes is a picture (a photo, a pattern), not labels: leave it.
  if (int(shapes.size()) > 64 * limit) return out;
  std::sort(shapes.begin(), shapes.end(), [](const Rect& a, const Rect& b) { return a.x < b.x; });
  // Shapes on one line (centres within half a glyph) and close beside each other join: the
  // gap between two words of a label is under a glyph's height.
  std::vector<bool> used(shapes.size(), false);
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (used[i]) continue;
    Rect g = shapes[i];
    used[i] = true;
    for (bool grew = true; grew;) {
      grew = false;
      for (size_t j = i + 1; j < shapes.size(); ++j) {
        if (used[j]) continue;
        const Rect& s = shapes[j];
        if (s.x > g.x + g.w + glyph) break;  // sorted by x: nothing further can join
        const int gap = std::max(s.x, g.x) - std::min(s.x + s.w, g.x + g.w);
        const int cy = g.y + g.h / 2, sy = s.y + s.h / 2;
        const bool sameLine = std::abs(cy - sy) <= glyph / 2 || (s.y >= g.y && s.y + s.h <= g.y + g.h) ||
                              (g.y >= s.y && g.y + g.h <= s.y + s.h);
        if (gap > glyph || !sameLine) continue;
        const int x0 = std::min(g.x, s.x), y0 = std::min(g.y, s.y);
        const int x1 = std::max(g.x + g.w, s.x + s.w), y1 = std::max(g.y + g.h, s.y + s.h);
        if (y1 - y0 > 2 * glyph) continue;  // would stack two lines
        g = {x0, y0, x1 - x0, y1 - y0};
        used[j] = true;
        grew = true;
      }
    }
    if (g.w > 40 * glyph) continue;                    // longer than any control's label
    if (4 * g.w < glyph && 4 * g.h < glyph) continue;  // a speck of a gradient or a frame's corner
    out.push_back(g);
  }
  std::sort(out.begin(), out.end(), [](const Rect& a, const Rect& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  if (int(out.size()) > limit) out.resize(size_t(limit));
  return out;
}

namespace {

// Where a word table (header line first) keeps a row's level and box, found by the header's
// names rather than by position.
struct TableColumns {
  int level = -1, left = -1, top = -1, width = -1, height = -1;

  explicit TableColumns(const std::vector<std::string_view>& header) {
    for (int i = 0; i < int(header.size()); ++i) {
      if (header[size_t(i)] == "level") level = i;
      if (header[size_t(i)] == "left") left = i;
      if (header[size_t(i)] == "top") top = i;
      if (header[size_t(i)] == "width") width = i;
      if (header[size_t(i)] == "height") height = i;
    }
  }
  // A row's box; false when the header names no box or the row has no whole one.
  bool box(const std::vector<std::string_view>& f, long long& l, long long& t, long long& w, long long& h) const {
    return left >= 0 && top >= 0 && width >= 0 && height >= 0 && int(f.size()) > std::max({left, top, width, height}) &&
           parseInt(f[size_t(left)], l) && parseInt(f[size_t(top)], t) && parseInt(f[size_t(width)], w) &&
           parseInt(f[size_t(height)], h);
  }
};

// One line of a table at `pos`, without its end of line; `pos` moves past it and `ended` tells
// whether it had one.
std::string_view nextLine(std::string_view tsv, size_t& pos, bool& ended) {
  const size_t nl = tsv.find('\n', pos);
  ended = nl != std::string_view::npos;
  std::string_view line = tsv.substr(pos, ended ? nl - pos : std::string_view::npos);
  pos = ended ? nl + 1 : tsv.size();
  return line;
}

}  // namespace

std::string unscaleTable(std::string_view tsv, int scale) {
  if (scale <= 1) return std::string(tsv);
  std::string out;
  out.reserve(tsv.size());
  std::optional<TableColumns> cols;
  size_t pos = 0;
  while (pos < tsv.size()) {
    bool ended = false;
    std::string_view line = nextLine(tsv, pos, ended);
    auto f = splitOn(line, '\t');
    long long l = 0, t = 0, w = 0, h = 0;
    if (!cols) {
      cols.emplace(f);
    } else if (cols->box(f, l, t, w, h)) {
      const long long nl2 = floorDiv(l, scale), nt = floorDiv(t, scale);
      const long long nw = ceilDiv(l + w, scale) - nl2, nh = ceilDiv(t + h, scale) - nt;
      std::string ls = std::to_string(nl2), ts = std::to_string(nt), ws = std::to_string(nw), hs = std::to_string(nh);
      f[size_t(cols->left)] = ls;
      f[size_t(cols->top)] = ts;
      f[size_t(cols->width)] = ws;
      f[size_t(cols->height)] = hs;
      for (size_t i = 0; i < f.size(); ++i) {
        if (i) out.push_back('\t');
        out.append(f[i]);
      }
      if (ended) out.push_back('\n');
      continue;
    }
    out.append(line);
    if (ended) out.push_back('\n');
  }
  return out;
}

std::string withoutWords(std::string_view tsv, const std::vector<Rect>& gone) {
  if (gone.empty()) return std::string(tsv);
  std::string out;
  out.reserve(tsv.size());
  std::optional<TableColumns> cols;
  size_t pos = 0;
  while (pos < tsv.size()) {
    const size_t start = pos;
    bool ended = false;
    const auto f = splitOn(nextLine(tsv, pos, ended), '\t');
    long long l = 0, t = 0, w = 0, h = 0;
    if (!cols) {
      cols.emplace(f);
    } else if (cols->level >= 0 && int(f.size()) > cols->level && f[size_t(cols->level)] == "5" &&
               cols->box(f, l, t, w, h)) {
      const bool drop = std::any_of(gone.begin(), gone.end(),
                                    [&](const Rect& g) { return g.x == l && g.y == t && g.w == w && g.h == h; });
      if (drop) continue;
    }
    out.append(tsv.substr(start, pos - start));
  }
  return out;
}

}  // namespace orvik::ocr
