/*
 * Turns UTF-8 text into antialiased pixels or a measured width, using stb_truetype and up to two
 * font faces. Both width and draw run through layout, which decodes the text, gets each bitmap
 * from glyph and moves a pen, so measured and drawn text agree. The faces are loaded on first use
 * and shared by the whole process, while rendered glyphs go into the painter's own unlocked
 * cache_, so one painter must not be used by two threads at once.
 */
#include "sim/font.h"

#include <cmath>
#include <fstream>
#include <string>

#include "core/log.h"
#include "core/text.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>
#pragma GCC diagnostic pop

namespace orvik::sim {
namespace {

// info points into data's heap buffer. Moving a Face keeps that buffer, but a copy's info would
// still point into the original's.
struct Face {
  std::vector<unsigned char> data;
  stbtt_fontinfo info{};
  bool ok = false;
};

// Font files are read once per process and only read afterwards, so screens on several
// threads can share them; each TextPainter keeps its own glyph cache.
struct Faces {
  Face latin, cjk;
  int ascent = 0, descent = 0, unitsPerEm = 1;  // of the Latin face, which sets the baseline
  const Face* primary() const { return latin.ok ? &latin : cjk.ok ? &cjk : nullptr; }
};

// Tries the paths in order and keeps the first font that parses; ok stays false if none does.
Face loadFace(std::initializer_list<const char*> paths) {
  Face f;
  for (const char* p : paths) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) continue;
    f.data.resize(size_t(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(f.data.data()), std::streamsize(f.data.size()))) continue;
    int off = stbtt_GetFontOffsetForIndex(f.data.data(), 0);
    if (off >= 0 && stbtt_InitFont(&f.info, f.data.data(), off)) {
      f.ok = true;
      return f;
    }
    f.data.clear();
  }
  return f;
}

const Faces& faces() {
  // Initialisation of a function-local static runs once even when several threads arrive together;
  // the others wait for it.
  static const Faces all = [] {
    Faces fs;
    fs.latin = loadFace({"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
    fs.cjk = loadFace({"/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf",
                       "/usr/share/fonts/truetype/fonts-japanese-gothic.ttf"});
    if (!fs.latin.ok) logLine("sim: DejaVu Sans not found; Latin text falls back or is not drawn");
    if (!fs.cjk.ok) logLine("sim: IPA Gothic not found; Japanese text is not drawn");
    // If only the CJK face loaded, the line metrics come from that one.
    if (const Face* p = fs.primary()) {
      int lineGap = 0;
      stbtt_GetFontVMetrics(&p->info, &fs.ascent, &fs.descent, &lineGap);
      fs.descent = -fs.descent;
      // unitsPerEm is not exposed directly; the scale for a 1-pixel em gives it back.
      fs.unitsPerEm = int(std::lround(1.0f / stbtt_ScaleForMappingEmToPixels(&p->info, 1.0f)));
    }
    return fs;
  }();
  return all;
}

}  // namespace

bool TextPainter::available() const { return faces().primary() != nullptr; }

// Rounds up so that no row is cut off: 1900 units of a 2048-unit em at 16 px is 14.8, giving 15.
// Without fonts the defaults 0 and 1 make this 0.
int TextPainter::ascent(int px) const {
  return int(std::ceil(float(faces().ascent) * px / faces().unitsPerEm));
}
int TextPainter::descent(int px) const {
  return int(std::ceil(float(faces().descent) * px / faces().unitsPerEm));
}

// Needs at least one loaded face, which layout checks through available() before calling.
const TextPainter::Glyph& TextPainter::glyph(char32_t cp, int px) {
  // Size in the high half, code point in the low: 'A' at 16 px gives 0x1000000041.
  uint64_t key = (uint64_t(uint32_t(px)) << 32) | uint32_t(cp);
  auto it = cache_.find(key);
  if (it != cache_.end()) return it->second;
  const Faces& fs = faces();
  Glyph g;
  const Face* face = nullptr;
  for (const Face* f : {&fs.latin, &fs.cjk}) {
    if (!f->ok) continue;
    if (int idx = stbtt_FindGlyphIndex(&f->info, int(cp)); idx != 0) {
      face = f, g.index = idx;
      break;
    }
  }
  if (!face) face = fs.primary();  // glyph 0: the font's "missing character" box
  g.face = face == &fs.cjk ? 1 : 0;
  float scale = stbtt_ScaleForMappingEmToPixels(&face->info, float(px));
  int adv = 0, lsb = 0;
  stbtt_GetGlyphHMetrics(&face->info, g.index, &adv, &lsb);
  g.advance = float(adv) * scale;
  int x1 = 0, y1 = 0;
  // y0 is normally negative, as rows count downwards from the baseline. A space has an empty box,
  // so no bitmap, but still an advance.
  stbtt_GetGlyphBitmapBox(&face->info, g.index, scale, scale, &g.x0, &g.y0, &x1, &y1);
  g.w = std::max(0, x1 - g.x0), g.h = std::max(0, y1 - g.y0);
  g.alpha.resize(size_t(g.w) * g.h);
  if (g.w > 0 && g.h > 0)
    stbtt_MakeGlyphBitmap(&face->info, g.alpha.data(), g.w, g.h, g.w, scale, scale, g.index);
  // References to unordered_map elements survive later insertions, which layout relies on when it
  // holds prev across the next glyph call.
  return cache_.emplace(key, std::move(g)).first->second;
}

template <class F>
float TextPainter::layout(std::string_view s, int px, F&& f) {
  float pen = 0;
  if (!available()) return pen;
  const Faces& fs = faces();
  const Glyph* prev = nullptr;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = utf8Next(s, i);
    if (cp < 0x20 || cp == 0x7f) continue;  // control characters have no picture
    const Glyph& g = glyph(cp, px);
    // Glyph indexes mean something only within their own font, so a pair from different faces gets
    // no kerning.
    if (prev && prev->face == g.face) {
      const Face& face = g.face ? fs.cjk : fs.latin;
      pen += float(stbtt_GetGlyphKernAdvance(&face.info, prev->index, g.index)) *
             stbtt_ScaleForMappingEmToPixels(&face.info, float(px));
    }
    f(g, pen);
    pen += g.advance;
    prev = &g;
  }
  return pen;
}

int TextPainter::width(std::string_view s, int px) {
  return int(std::ceil(layout(s, px, [](const Glyph&, float) {})));
}

void TextPainter::draw(Canvas& c, std::string_view s, int x, int y, int px, Rgb colour, Rect clip) {
  layout(s, px, [&](const Glyph& g, float pen) {
    // Only the drawing position is rounded; the pen stays fractional, so rounding errors do not
    // add up along the line.
    int gx = x + int(std::lround(pen)) + g.x0, gy = y + g.y0;
    for (int j = 0; j < g.h; ++j)
      for (int i = 0; i < g.w; ++i)
        if (clip.contains(gx + i, gy + j)) c.blend(gx + i, gy + j, colour, g.alpha[size_t(j) * g.w + i]);
  });
}

void TextPainter::drawIn(Canvas& c, std::string_view s, Rect box, int pad, int px, Rgb colour) {
  int tx = pad >= 0 ? box.x + pad : box.x + (box.w - width(s, px)) / 2;
  // Centres ascent plus descent, then steps down to the baseline: height 30 with 15 and 4 gives 5
  // + 15 = 20 below the box's top.
  int ty = box.y + (box.h - ascent(px) - descent(px)) / 2 + ascent(px);
  draw(c, s, tx, ty, px, colour, box);
}

}  // namespace orvik::sim
