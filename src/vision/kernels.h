#pragma once
// Inner loops of template search (internal to the vision library).
//
// Scores must equal the direct formula, so the dot products of window and template are
// computed exactly, in integers: either directly (vectorised across neighbouring placements,
// 16-bit products summed in 32 bits, flushed to 64 bits before they could overflow) or, for
// large templates, by FFT correlation in 64-bit floats whose error stays far below 0.5 and is
// rounded away.
#include <cstdint>
#include <memory>
#include <vector>

#include "vision/gray.h"

namespace orvik::vision::detail {

// A template prepared for dotRow: each row as (t[j], t[j+1]) pairs packed into 32 bits.
struct TemplateRows {
  int w = 0;
  int h = 0;
  const uint8_t* pix = nullptr;
  int pairsPerRow = 0;
  int chunkRows = 1;  // template rows whose products a 32-bit sum can hold exactly
  std::vector<int32_t> pairs;
  explicit TemplateRows(const Gray& t);
};

// out[k] = sum over template rows i and columns j of img(x0+k+j, y+i) * t(j, i), for
// k in [0, count). Every placement must lie inside the image.
void dotRow(const Gray& img, const TemplateRows& t, int x0, int y, int count, int64_t* out);
// The same without vector instructions (the fallback, and the tests' cross-check).
void dotRowScalar(const Gray& img, const TemplateRows& t, int x0, int y, int count, int64_t* out);
bool haveAvx2();

// pass[k] = 0 when placement k certainly scores below the floor (floor2 = floor^2 * (1 - 1e-9)),
// from the window sums s, q, the dot products and the template's n, sum tS and n*Q - tS^2 (tn).
// All integers must be below 2^52 (exact in doubles). Nearly flat windows always pass.
void prefilterRow(const int64_t* s, const int64_t* q, const int64_t* dot, int count, double n,
                  double tS, double tn, double floor2, uint8_t* pass);

// Sum, sum of squares and dot product with the template of the one window at (x, y).
void window(const Gray& img, const Gray& tpl, int x, int y, int64_t& s, int64_t& q, int64_t& dot);

// Correlation of (img - 128) with (tpl - 128) for every placement in [x0, x1) x [y0, y1),
// exact integers; out is row-major with stride x1 - x0. Placements must lie inside the image.
// An uninitialised array of dot products (huge-page backed when large).
struct Dots {
  int64_t* p = nullptr;
  Dots() = default;
  ~Dots();
  Dots(const Dots&) = delete;
  Dots& operator=(const Dots&) = delete;
  void reset(size_t n);
  const int64_t* get() const { return p; }
  int64_t& operator[](size_t i) { return p[i]; }
};
void corrFFT(const Gray& img, const Gray& tpl, int x0, int y0, int x1, int y1, Dots& out);

// Smallest n' >= n whose only prime factors are 2, 3 and 5.
int smoothSize(int n);

// Rough costs in the same unit (nanoseconds on a current x86 core) of scoring `placements`
// placements of an n-pixel template directly, and of corrFFT over an area of aw x ah pixels.
double directCost(double placements, double n);
double fftCost(int aw, int ah, int tw);

}  // namespace orvik::vision::detail
