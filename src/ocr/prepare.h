#pragma once
// Preparing a screen picture for the built-in engine. Real desktops draw their controls' names
// at 96 dpi: glyphs 7 to 10 pixels tall, often grey on grey (disabled items), white on a
// coloured bar (title bars, selected menu items). The engine reads such text far better when
// the picture is grey, scaled up to the glyph size it was trained on, and when light text on a
// dark ground is turned dark on light. Large, plain text (the stand-in's screens) is left
// exactly as it is: the engine then gives the command's own words.
//
// Word boxes read on the prepared picture are mapped back to the picture's own pixels.
//
// Pure functions over leptonica pictures; any thread.
#include <string>
#include <string_view>
#include <vector>

#include "ocr/lept.h"

namespace orvik::ocr {

// Glyphs shorter than this (median height, in pixels) are small text: the picture is prepared.
inline constexpr int kSmallText = 12;

// The median height of glyph-like shapes in a picture (any depth), 0 when there are too few
// to tell.
int glyphHeight(Pix* pix);
// The same for one grey channel (w*h bytes, rows one after another).
int glyphHeight(const unsigned char* grey, int w, int h);

// How much to scale a picture whose glyphs are this tall: 1 (leave it), 2 or 3.
int scaleFor(int glyphHeight);

struct Prepared {
  UniquePix pix;  // null when the picture is left as it is
  int scale = 1;
  int glyph = 0;  // median glyph height on the prepared picture (0: unknown)
};
// The prepared picture: grey, light-on-dark areas inverted, scaled by scaleFor(glyphHeight)
// (less where the enlargement would pass kMaxImagePixels).
Prepared prepare(Pix* pix);

// A rectangle in a picture's pixels.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Text the engine's page layout leaves unread: a lone symbol on a button ("C", "="), a label
// inside a framed cell (table headers), a push button's caption. On a binary picture (1 bpp,
// ink set) with the boxes of the words already read, the groups of glyph-sized ink shapes that
// no read word covers, joined along a line the way letters of a word and words of a label
// are; each group is no taller than two glyphs and holds no more than a line of text. At most
// `limit` groups, top to bottom, then left to right. `glyph`: the median glyph height.
std::vector<Rect> unreadText(Pix* binary, const std::vector<Rect>& read, int glyph, int limit);

// A word table (the engine's TSV, header line first) read on a picture scaled by `scale`, with
// every box mapped back to the unscaled picture: left and top rounded down, right and bottom
// edges rounded up, so that a box always covers what it covered on the scaled picture.
std::string unscaleTable(std::string_view tsv, int scale);

// A word table without the word rows (level 5) whose boxes are one of `gone` exactly (boxes on
// the same picture): a doubtful reading that a second reading replaced. Other rows and the
// header stay as they are.
std::string withoutWords(std::string_view tsv, const std::vector<Rect>& gone);

}  // namespace orvik::ocr
