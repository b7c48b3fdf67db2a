#pragma once
// 8-bit grey images and the building blocks of template search: grey conversion, box-filter
// downscale, summed-area tables and the normalised cross-correlation of one placement.
// Everything here is pure: no I/O, no shared state; safe on any number of threads.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/image.h"

namespace orvik::vision {

struct Point {
  int X = 0;
  int Y = 0;
  bool operator==(const Point&) const = default;
};

// Grey values row by row, top row first, row stride exactly W. 0 is black, 255 white.
struct Gray {
  std::vector<uint8_t> Pix;
  int W = 0;
  int H = 0;

  Gray() = default;
  Gray(int w, int h) : Pix(size_t(w) * size_t(h)), W(w), H(h) {}
  uint8_t at(int x, int y) const { return Pix[size_t(y) * size_t(W) + size_t(x)]; }
  uint8_t& at(int x, int y) { return Pix[size_t(y) * size_t(W) + size_t(x)]; }
  const uint8_t* row(int y) const { return Pix.data() + size_t(y) * size_t(W); }

  // Box-filter downscale by an integer factor; factor <= 1, or a result without pixels,
  // gives the image itself. Pixels beyond W/f*f and H/f*f are dropped.
  Gray down(int f) const;
};

// Any decoded image to grey, the image's top-left pixel becoming (0, 0). Grey images keep their
// values; colour pixels get (19595*R + 38470*G + 7471*B + 32768) >> 24 over 16-bit
// premultiplied channels, so transparent pixels count as black.
Gray ToGray(const Image& img);

// Decodes PNG or JPEG bytes straight to grey (a JPEG's luma plane, a PNG through ToGray).
Result<Gray> DecodeGray(std::string_view bytes);

// Summed-area tables: entry (r, c) holds the sum (and the sum of squares) of rows 0..r-1 and
// columns 0..c-1. Row 0 and column 0 are zero. Row stride w = W+1; h = H+1.
struct integral {
  std::vector<int64_t> sum;
  std::vector<int64_t> sqr;
  int w = 0;
  int h = 0;

  struct Sums {
    int64_t s = 0;
    int64_t q = 0;
  };
  // Sum and sum of squares of the window with top-left (x, y) and size ww x wh.
  Sums at(int x, int y, int ww, int wh) const;
};

integral newIntegral(const Gray& g);

// Mean and variance term (sum of squares less n * mean * mean) of all pixels, as 64-bit floats.
struct Stat {
  double mean = 0;
  double var = 0;
};
Stat statOf(const Gray& g);

// Score of the placement (x, y) straight from the formula: one multiply-add per template pixel.
// Flat windows and flat templates score 0. This is the reference every fast path must match.
double ncc(const Gray& img, const integral& ii, const Gray& tpl, int x, int y, double tmean,
           double tvar);

// The same score from the window's sums and the exact dot product of window and template
// (the fast paths compute the dot product by other means, then call this).
double nccOf(int64_t s, int64_t q, int64_t dot, int64_t n, double tmean, double tvar);

}  // namespace orvik::vision
