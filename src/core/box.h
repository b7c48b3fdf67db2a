#pragma once
// A box on a screen, in pixels, as answers show it: x, y, w, h and the point an action aims at,
// its centre cx, cy. Found matches, recognised words and candidates all answer with these
// members, in this order and with the same values.
#include "core/json.h"

namespace orvik {

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  // x + w/2, y + h/2 unless kept from elsewhere: a box mapped into a model's picture keeps the
  // centre mapped on its own, which rounding may put a pixel off the mapped box's middle.
  int cx = 0, cy = 0;

  static Box around(int x, int y, int w, int h) { return Box{x, y, w, h, x + w / 2, y + h / 2}; }
};

// Appends "x", "y", "w", "h", "cx", "cy" to the object `j`.
inline void putBox(Json& j, const Box& b) {
  j["x"] = b.x;
  j["y"] = b.y;
  j["w"] = b.w;
  j["h"] = b.h;
  j["cx"] = b.cx;
  j["cy"] = b.cy;
}

}  // namespace orvik
