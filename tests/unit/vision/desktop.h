/*
 * Every painting method draws into one shared picture and takes its choices from one shared random
 * stream, so the picture depends on the order of calls as well as on the seed: a draw added,
 * removed or moved changes all that is painted after it. The glyph shapes are made first, in the
 * constructor, and the text routine picks from them. Painting then goes from back to front, with
 * later shapes covering earlier ones. The cut search runs on its own generator and keeps the
 * positions whose pixels vary enough.
 */
#pragma once
// A procedural, desktop-like grey screen for template-search tests and benchmarks: a gradient
// wallpaper, desktop icons with labels, overlapping windows with title bars, menus, toolbars,
// buttons, text fields, paragraphs of anti-aliased text-like glyphs and a photo-like area, and a
// taskbar. Deterministic for a given seed on every platform (own generator, no std
// distributions). Also the textured random cuts the recall measurements use.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "vision/gray.h"

namespace orvik::testing {

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
  uint64_t next() {  // splitmix64
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Takes one draw per call. hi must not be below lo, as hi == lo - 1 would make the divisor zero.
  // range(0, 3) is next() % 4, giving 0 to 3.
  int range(int lo, int hi) {  // [lo, hi]
    return lo + int(next() % uint64_t(hi - lo + 1));
  }
  // Keeps the top 53 bits, which a double holds exactly, so the result is at least 0 and below 1.
  double unit() { return double(next() >> 11) / double(uint64_t(1) << 53); }
};

class DesktopPainter {
 public:
  DesktopPainter(int w, int h, uint64_t seed) : g_(w, h), rng_(seed) { makeGlyphs(); }

  // Returns a copy of the picture. A second call goes on from where the random stream stands, so
  // it paints other content; use a new painter to get the same picture again.
  vision::Gray paint() {
    wallpaper();
    desktopIcons();
    int windows = 5;
    for (int i = 0; i < windows; ++i) window();
    taskbar();
    return g_;
  }

 private:
  vision::Gray g_;
  Rng rng_;
  struct Glyph {
    int w, h;
    std::vector<uint8_t> cover;  // 0..255 coverage
  };
  std::vector<Glyph> glyphs_;

  void put(int x, int y, int v) {
    if (x < 0 || y < 0 || x >= g_.W || y >= g_.H) return;
    g_.at(x, y) = uint8_t(std::clamp(v, 0, 255));
  }
  // v must already lie in 0..255, because only put() clamps. Adding 127 rounds the division: old
  // 100, v 20, cover 127 gives 15467 / 255 = 60. Cover 0 keeps the old value and 255 replaces it.
  void blend(int x, int y, int v, int cover) {
    if (x < 0 || y < 0 || x >= g_.W || y >= g_.H) return;
    int old = g_.at(x, y);
    g_.at(x, y) = uint8_t((old * (255 - cover) + v * cover + 127) / 255);
  }
  void fill(int x, int y, int w, int h, int v) {
    for (int r = y; r < y + h; ++r)
      for (int c = x; c < x + w; ++c) put(c, r, v);
  }
  void frame(int x, int y, int w, int h, int v) {
    for (int c = x; c < x + w; ++c) put(c, y, v), put(c, y + h - 1, v);
    for (int r = y; r < y + h; ++r) put(x, r, v), put(x + w - 1, r, v);
  }
  void vgradient(int x, int y, int w, int h, int top, int bottom) {
    for (int r = 0; r < h; ++r) {
      // The first row gets top and the last gets bottom; the max avoids a division by zero when h
      // is 1.
      int v = top + (bottom - top) * r / std::max(1, h - 1);
      for (int c = 0; c < w; ++c) put(x + c, y + r, v);
    }
  }

  // Glyphs drawn at twice the size from strokes and dots, then box-filtered: anti-aliased edges.
  void makeGlyphs() {
    for (int n = 0; n < 90; ++n) {
      Glyph gl;
      gl.w = rng_.range(4, 8);
      gl.h = rng_.range(8, 11);
      int W2 = gl.w * 2, H2 = gl.h * 2;
      std::vector<uint8_t> big(size_t(W2) * H2, 0);
      int strokes = rng_.range(2, 4);
      for (int s = 0; s < strokes; ++s) {
        int kind = rng_.range(0, 3);
        // All four coordinates are drawn before kind is applied, so each kind uses up the same
        // number of draws. Kind 2 keeps both ends as drawn and gives a slanted line.
        int x0 = rng_.range(0, W2 - 2), y0 = rng_.range(H2 / 4, H2 - 2);
        int x1 = rng_.range(0, W2 - 2), y1 = rng_.range(H2 / 4, H2 - 2);
        if (kind == 0) x1 = x0;          // vertical stem
        else if (kind == 1) y1 = y0;     // bar
        else if (kind == 3) x1 = x0 + 1, y1 = y0 + 1;  // dot
        // The longer side plus one, so both ends are drawn: from (2, 4) to (8, 7) takes 7 steps,
        // and t = 6 lands on (8, 7).
        int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
        for (int t = 0; t < steps; ++t) {
          int px = x0 + (x1 - x0) * t / std::max(1, steps - 1);
          int py = y0 + (y1 - y0) * t / std::max(1, steps - 1);
          for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
              // The pen is 2 x 2. A dot's second step can start in the last column or row, and the
              // min keeps the pen inside the mask.
              int qx = std::min(W2 - 1, px + dx), qy = std::min(H2 - 1, py + dy);
              big[size_t(qy) * W2 + qx] = 1;
            }
        }
      }
      gl.cover.resize(size_t(gl.w) * gl.h);
      for (int r = 0; r < gl.h; ++r)
        for (int c = 0; c < gl.w; ++c) {
          // Counts the set cells of a 2 x 2 block, 0 to 4, which become coverage 0, 63, 127, 191
          // or 255.
          int s = big[size_t(2 * r) * W2 + 2 * c] + big[size_t(2 * r) * W2 + 2 * c + 1] +
                  big[size_t(2 * r + 1) * W2 + 2 * c] + big[size_t(2 * r + 1) * W2 + 2 * c + 1];
          gl.cover[size_t(r) * gl.w + c] = uint8_t(s * 255 / 4);
        }
      glyphs_.push_back(std::move(gl));
    }
  }

  // A run of words starting at (x, baseline top y); returns the x after the text.
  int text(int x, int y, int maxX, int ink, int words) {
    for (int wd = 0; wd < words; ++wd) {
      int letters = rng_.range(2, 9);
      // The widest glyph is 8 plus a gap of 1, so a word that passes this test cannot cross maxX.
      // Five letters at x = 100 need maxX of at least 145. A word that fails is dropped whole and
      // x stays as it was.
      if (x + letters * 9 > maxX) break;
      for (int l = 0; l < letters; ++l) {
        const Glyph& gl = glyphs_[size_t(rng_.range(0, int(glyphs_.size()) - 1))];
        for (int r = 0; r < gl.h; ++r)
          for (int c = 0; c < gl.w; ++c) {
            int cov = gl.cover[size_t(r) * gl.w + c];
            // Glyphs are 8 to 11 rows high; the shift by 11 - gl.h puts all their bottom rows on y
            // + 10.
            if (cov) blend(x + c, y + (11 - gl.h) + r, ink, cov);
          }
        x += gl.w + 1;
      }
      x += rng_.range(4, 6);
    }
    return x;
  }

  void icon(int x, int y, int size) {
    int base = rng_.range(40, 220);
    int shape = rng_.range(0, 2);
    for (int r = 0; r < size; ++r)
      for (int c = 0; c < size; ++c) {
        // Measured from pixel centres, so the shape is symmetric: at size 48, columns 0 and 47
        // give -23.5 and 23.5.
        double dx = c - size / 2.0 + 0.5, dy = r - size / 2.0 + 0.5;
        bool in = shape == 0   ? dx * dx + dy * dy <= size * size / 4.2
                  : shape == 1 ? std::abs(dx) + std::abs(dy) <= size / 2.0
                               : (std::abs(dx) < size / 2.4 && std::abs(dy) < size / 2.4);
        if (in) put(x + c, y + r, base + int(40 * (dy / size)) - int(30 * (dx / size)));
      }
    // an inner symbol: a few strokes in a contrasting shade
    int ink = base > 128 ? base - 110 : base + 110;
    for (int s = 0; s < 3; ++s) {
      int x0 = rng_.range(size / 4, 3 * size / 4), y0 = rng_.range(size / 4, 3 * size / 4);
      int len = rng_.range(size / 6, size / 3);
      bool vert = rng_.range(0, 1) == 1;
      for (int t = 0; t < len; ++t)
        for (int k = 0; k < 2; ++k) put(x + x0 + (vert ? k : t), y + y0 + (vert ? t : k), ink);
    }
  }

  void wallpaper() {
    double a = rng_.unit() * 6.28, b = rng_.unit() * 6.28;
    for (int r = 0; r < g_.H; ++r)
      for (int c = 0; c < g_.W; ++c) {
        double v = 70 + 60.0 * r / g_.H + 30.0 * c / g_.W + 12 * std::sin(c / 97.0 + a) +
                   9 * std::sin(r / 61.0 + b) + 6 * std::sin((c + r) / 23.0);
        g_.at(c, r) = uint8_t(std::clamp(int(v), 0, 255));
      }
  }

  void desktopIcons() {
    // Icons and labels end by x = 104 and windows start at 120 or later, so no window covers them.
    for (int i = 0; i < 9; ++i) {
      int x = 24, y = 20 + i * 100;
      icon(x + 8, y, 48);
      text(x - 4, y + 56, x + 80, 245, 1);
    }
  }

  void button(int x, int y, int w, int h) {
    vgradient(x, y, w, h, 236, 214);
    frame(x, y, w, h, 120);
    // The label is one word with 78 pixels of room in a 90-wide button: 8 letters need 72 and fit,
    // while 9 need 81 and leave the button blank.
    text(x + 8, y + (h - 11) / 2, x + w - 4, 20, 1);
  }

  void photo(int x, int y, int w, int h) {
    struct Blob { double x, y, r, v; };
    std::vector<Blob> blobs;
    // Braced initialisers are evaluated left to right, which fixes the order of the five draws per
    // blob; plain function arguments would not guarantee it.
    for (int i = 0; i < 14; ++i)
      blobs.push_back({rng_.unit() * w, rng_.unit() * h, 10 + rng_.unit() * 50, rng_.unit() * 160 - 80});
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        double v = 120 + 40.0 * r / h;
        for (const Blob& b : blobs) {
          double d2 = ((c - b.x) * (c - b.x) + (r - b.y) * (r - b.y)) / (b.r * b.r);
          v += b.v * std::exp(-d2);
        }
        // Noise of -3 to 3 with one draw per pixel, so the photo's size also shifts everything
        // drawn later.
        v += (int(rng_.next() % 7) - 3);
        put(x + c, y + r, int(v));
      }
  }

  void window() {
    int w = rng_.range(520, 900), h = rng_.range(360, 640);
    // With the largest window, 900 x 640, these ranges are valid only if the picture is at least
    // 1030 wide and 710 high. The bottom edge stays 60 rows above the picture's end, clear of the
    // 44-row taskbar.
    int x = rng_.range(120, g_.W - w - 10), y = rng_.range(10, g_.H - h - 60);
    fill(x, y, w, h, rng_.range(238, 250));
    // title bar with title and three control glyphs
    int tb = rng_.range(40, 90);
    vgradient(x, y, w, 30, tb + 20, tb);
    text(x + 34, y + 10, x + w / 2, 240, rng_.range(2, 4));
    icon(x + 8, y + 6, 18);
    for (int k = 0; k < 3; ++k) {
      int bx = x + w - 30 * (k + 1);
      frame(bx + 9, y + 9, 12, 12, 230);
      if (k == 0)
        for (int t = 0; t < 10; ++t) put(bx + 10 + t, y + 10 + t, 230), put(bx + 19 - t, y + 10 + t, 230);
    }
    // menu bar
    int mx = x + 8;
    for (int m = 0; m < 6; ++m) mx = text(mx, y + 38, x + w - 10, 30, 1) + 10;
    for (int c = x; c < x + w; ++c) put(c, y + 56, 200);
    // toolbar icons
    for (int k = 0; k < rng_.range(5, 11); ++k) icon(x + 8 + k * 34, y + 62, 26);
    for (int c = x; c < x + w; ++c) put(c, y + 94, 205);
    // a text field and buttons
    int fy = y + 104;
    fill(x + 12, fy, w / 2, 24, 255);
    frame(x + 12, fy, w / 2, 24, 150);
    text(x + 18, fy + 6, x + w / 2, 40, rng_.range(1, 4));
    button(x + w / 2 + 24, fy - 2, 90, 28);
    button(x + w / 2 + 124, fy - 2, 90, 28);
    // paragraphs on the left, a photo on the right
    int py = fy + 40;
    int photoW = std::min(260, w / 3);
    // Lines are 16 rows apart, and 50 rows are held back for the status bar. With h = 360, py - y
    // is 144, so 166 / 16 gives 10 lines.
    int lines = (h - (py - y) - 50) / 16;
    for (int l = 0; l < lines; ++l) {
      if (rng_.range(0, 6) == 0) continue;  // paragraph break
      text(x + 14, py + l * 16, x + w - photoW - 30, 25, rng_.range(3, 12));
    }
    photo(x + w - photoW - 14, py, photoW, std::min(200, h - (py - y) - 56));
    // status bar and border
    fill(x, y + h - 24, w, 24, 226);
    text(x + 10, y + h - 18, x + w / 2, 60, rng_.range(2, 5));
    frame(x, y, w, h, 90);
  }

  void taskbar() {
    int ty = g_.H - 44;
    vgradient(0, ty, g_.W, 44, 52, 36);
    for (int k = 0; k < 12; ++k) icon(12 + k * 46, ty + 6, 32);
    text(g_.W - 110, ty + 9, g_.W - 8, 235, 2);
    text(g_.W - 100, ty + 25, g_.W - 8, 200, 1);
  }
};

inline vision::Gray desktopImage(int w = 1920, int h = 1080, uint64_t seed = 7) {
  return DesktopPainter(w, h, seed).paint();
}

inline vision::Gray cut(const vision::Gray& g, int x, int y, int w, int h) {
  // The rectangle must lie wholly inside g; nothing is clipped here.
  vision::Gray t(w, h);
  for (int r = 0; r < h; ++r)
    std::copy(g.row(y + r) + x, g.row(y + r) + x + w, t.Pix.begin() + size_t(r) * w);
  return t;
}

// Standard deviation of the grey values of a picture.
inline double stddevOf(const vision::Gray& t) {
  // var is divided by the pixel count here, so it is taken as a sum of squared deviations. An
  // empty picture gives 0.
  auto st = vision::statOf(t);
  double n = double(t.W) * t.H;
  return n > 0 ? std::sqrt(std::max(0.0, st.var / n)) : 0;
}

// `count` random cuts of w x h whose grey values vary (standard deviation at least minStd),
// as top-left corners; deterministic for a seed.
inline std::vector<vision::Point> texturedCuts(const vision::Gray& g, int w, int h, int count,
                                               uint64_t seed, double minStd = 12) {
  Rng rng(seed);
  std::vector<vision::Point> out;
  // Rejected positions are simply drawn again, so g must be at least w x h and hold cuts that
  // reach minStd for the loop to end. The same corner can appear twice. With the same seed, a
  // smaller count yields the start of the longer list.
  while (int(out.size()) < count) {
    int x = rng.range(0, g.W - w), y = rng.range(0, g.H - h);
    if (stddevOf(cut(g, x, y, w, h)) >= minStd) out.push_back({x, y});
  }
  return out;
}

}  // namespace orvik::testing
