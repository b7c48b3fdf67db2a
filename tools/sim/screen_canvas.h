#pragma once
// A packed RGB picture and the few drawing primitives the stand-in screen needs. Every
// primitive clips to the picture, so callers may draw partly outside it.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvik::sim {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  bool inside(const Rect& o) const {
    return x >= o.x && y >= o.y && x + w <= o.x + o.w && y + h <= o.y + o.h;
  }
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

struct Canvas {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // w*h*3, top row first

  Canvas() = default;
  Canvas(int width, int height) : w(width), h(height), px(size_t(width) * height * 3) {}

  void set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    uint8_t* p = &px[(size_t(y) * w + x) * 3];
    p[0] = c.r, p[1] = c.g, p[2] = c.b;
  }
  // Mixes c over the pixel with coverage a (0..255): the antialiasing of glyphs.
  void blend(int x, int y, Rgb c, int a) {
    if (x < 0 || y < 0 || x >= w || y >= h || a <= 0) return;
    uint8_t* p = &px[(size_t(y) * w + x) * 3];
    auto mix = [a](uint8_t d, uint8_t s) { return uint8_t(d + ((int(s) - int(d)) * a + 127) / 255); };
    p[0] = mix(p[0], c.r), p[1] = mix(p[1], c.g), p[2] = mix(p[2], c.b);
  }
  void fill(Rect r, Rgb c) {
    int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    int x1 = std::min(r.x + r.w, w), y1 = std::min(r.y + r.h, h);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) set(x, y, c);
  }
  void stroke(Rect r, Rgb c, int t = 1) {
    fill({r.x, r.y, r.w, t}, c);
    fill({r.x, r.y + r.h - t, r.w, t}, c);
    fill({r.x, r.y, t, r.h}, c);
    fill({r.x + r.w - t, r.y, t, r.h}, c);
  }
  void disc(int cx, int cy, int rad, Rgb c) {
    for (int y = cy - rad; y <= cy + rad; ++y)
      for (int x = cx - rad; x <= cx + rad; ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= rad * rad) set(x, y, c);
  }
};

}  // namespace orvik::sim
