#pragma once
// Cutting a tall image into horizontal bands that workers recognise side by side, and putting
// their words back together as one pass over the whole image would give them.
//
// A cut goes where the image is quietest: the row, near an even share of the height, with the
// fewest sharp changes of brightness along it and around it (text is full of them; a plain
// background, a gradient or a long border line has few). Each band reaches kOverlap rows past
// its cuts, so a word that a cut touches still lies whole inside one band. Each band keeps only
// the words whose centre lies in its own share (between its cuts); a word that two bands both
// read whole near a cut is kept once.
//
// Pure functions, safe on any thread.
#include <vector>

#include "core/image.h"
#include "vision/text_search.h"

namespace orvik::ocr {

inline constexpr int kBandRows = 300;  // about this many rows per band
inline constexpr int kMaxBands = 8;
inline constexpr int kOverlap = 24;  // rows a band reaches past each of its cuts

struct Band {
  int top = 0, rows = 0;       // the rows given to recognition
  int ownTop = 0, ownEnd = 0;  // its share: words whose centre row lies in [ownTop, ownEnd)
};

// How many bands an image of this height is worth (1: read it whole).
int bandsFor(int height);

// Up to `parts` bands covering an image (any channel count); fewer when the image is too short
// for that many. One band covering everything when parts < 2.
std::vector<Band> planBands(const Image& img, int parts);

// Bands of about `rows` rows each (at least two, at most 16), cut as planBands cuts: the bands
// a session's recognitions are remembered by (ocr/reuse.h). One band when too short for two.
std::vector<Band> planBandsOf(const Image& img, int rows);

// The words of all bands in image pixels, in band order: each band's words (relative to its
// top row, in the order recognition gave them) moved down by the band's top, those outside
// its share dropped, and a word read twice near a cut (same text, boxes mostly overlapping)
// kept once.
std::vector<vision::Word> mergeBands(const std::vector<Band>& bands,
                                     const std::vector<std::vector<vision::Word>>& words);

}  // namespace orvik::ocr
