#pragma once
// Text for the stand-in screen: real TrueType glyphs (DejaVu Sans for Latin, IPA Gothic for
// whatever DejaVu lacks, such as Japanese), antialiased, so that an OCR command can read it.
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sim/screen_canvas.h"

namespace orvik::sim {

class TextPainter {
 public:
  // False when no font file could be read; text is then measured as empty and not drawn.
  bool available() const;
  // Sizes are the em size in pixels.
  int width(std::string_view utf8, int px);
  int ascent(int px) const;   // pixels above the baseline
  int descent(int px) const;  // pixels below the baseline (positive)
  // Draws text with its left end at x and its baseline at y; nothing lands outside clip.
  void draw(Canvas& c, std::string_view utf8, int x, int y, int px, Rgb colour, Rect clip);
  // Draws text centred vertically in box, starting at box.x + pad (or centred horizontally
  // when pad < 0), clipped to the box.
  void drawIn(Canvas& c, std::string_view utf8, Rect box, int pad, int px, Rgb colour);

 private:
  struct Glyph {
    int face = 0, index = 0;
    int x0 = 0, y0 = 0, w = 0, h = 0;  // bitmap box relative to pen position and baseline
    float advance = 0;                 // pixels
    std::vector<uint8_t> alpha;
  };
  const Glyph& glyph(char32_t cp, int px);
  // Walks the text, calling f(glyph, pen x) per glyph; returns the end pen position.
  template <class F>
  float layout(std::string_view utf8, int px, F&& f);

  std::unordered_map<uint64_t, Glyph> cache_;  // (code point, size) -> rendered glyph
};

}  // namespace orvik::sim
