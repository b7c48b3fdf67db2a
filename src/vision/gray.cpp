/*
 * Turns decoded images into 8-bit grey and supplies the arithmetic for scoring a template against
 * them. A search builds one integral per image and one Stat per template; each placement then
 * reads its window's sums in four lookups per table, so only the dot product costs time per
 * template pixel. Callers keep every window inside the image, since neither the table lookup nor
 * the scoring checks bounds.
 */
#include "vision/gray.h"

#include <cmath>

namespace orvik::vision {

Gray Gray::down(int f) const {
  if (f <= 1) return *this;
  const int w2 = W / f, h2 = H / f;
  if (w2 <= 0 || h2 <= 0) return *this;
  Gray out(w2, h2);
  // A block's sum reaches 255 * f * f, which fits 32 bits for f up to 4104.
  const uint32_t area = uint32_t(f) * uint32_t(f);
  std::vector<uint32_t> acc(static_cast<size_t>(w2));
  for (int i = 0; i < h2; ++i) {
    std::fill(acc.begin(), acc.end(), 0u);
    for (int r = 0; r < f; ++r) {
      const uint8_t* src = row(i * f + r);
      for (int j = 0; j < w2; ++j) {
        const uint8_t* p = src + size_t(j) * f;
        uint32_t s = 0;
        for (int c = 0; c < f; ++c) s += p[c];
        acc[j] += s;
      }
    }
    uint8_t* dst = out.Pix.data() + size_t(i) * w2;
    // The mean is truncated, not rounded: a 2x2 block summing to 7 gives 1.
    for (int j = 0; j < w2; ++j) dst[j] = uint8_t(acc[j] / area);
  }
  return out;
}

Gray ToGray(const Image& img) {
  Image g = img.channels == 1 ? Image{} : greyOf(img);
  // src may refer to g, so g has to outlive it.
  const Image& src = img.channels == 1 ? img : g;
  Gray out;
  out.W = src.w > 0 ? src.w : 0;
  out.H = src.h > 0 ? src.h : 0;
  size_t n = size_t(out.W) * size_t(out.H);
  // A pixel buffer shorter than w * h is copied as far as it goes, and the resize fills the rest
  // with 0.
  out.Pix.assign(src.pix.begin(), src.pix.begin() + std::min(n, src.pix.size()));
  out.Pix.resize(n);
  return out;
}

Result<Gray> DecodeGray(std::string_view bytes) {
  auto img = decodeGray(bytes);
  if (!img) return img.err;
  Gray out;
  out.W = img->w;
  out.H = img->h;
  out.Pix = std::move(img->pix);
  return out;
}

integral newIntegral(const Gray& g) {
  integral ii;
  ii.w = g.W + 1;
  ii.h = g.H + 1;
  ii.sum.assign(size_t(ii.w) * size_t(ii.h), 0);
  ii.sqr.assign(size_t(ii.w) * size_t(ii.h), 0);
  for (int r = 1; r <= g.H; ++r) {
    int64_t s = 0, q = 0;
    const uint8_t* src = g.row(r - 1);
    int64_t* sp = ii.sum.data() + size_t(r) * ii.w;
    int64_t* qp = ii.sqr.data() + size_t(r) * ii.w;
    const int64_t* sa = sp - ii.w;
    const int64_t* qa = qp - ii.w;
    for (int c = 1; c <= g.W; ++c) {
      int64_t v = src[c - 1];
      s += v;
      q += v * v;
      // s covers this row up to column c, and the entry above covers all earlier rows.
      sp[c] = sa[c] + s;
      qp[c] = qa[c] + q;
    }
  }
  return ii;
}

integral::Sums integral::at(int x, int y, int ww, int wh) const {
  auto S = [&](const std::vector<int64_t>& t, int r, int c) { return t[size_t(r) * w + c]; };
  Sums out;
  // For rows (1 2) and (3 4), at(1, 0, 1, 2) gives 10 + 0 - 0 - 4 = 6, the right column.
  out.s = S(sum, y + wh, x + ww) + S(sum, y, x) - S(sum, y, x + ww) - S(sum, y + wh, x);
  out.q = S(sqr, y + wh, x + ww) + S(sqr, y, x) - S(sqr, y, x + ww) - S(sqr, y + wh, x);
  return out;
}

Stat statOf(const Gray& g) {
  double s = 0, q = 0;
  for (uint8_t v : g.Pix) {
    s += v;
    q += double(v) * double(v);
  }
  double n = double(g.W) * double(g.H);
  Stat st;
  if (n <= 0) return st;
  st.mean = s / n;
  // Not divided by n: pixels 1 and 3 give 10 - 2 * 2 * 2 = 2. The scores need this same scale for
  // tvar.
  st.var = q - n * st.mean * st.mean;
  return st;
}

double nccOf(int64_t s, int64_t q, int64_t dot, int64_t n, double tmean, double tvar) {
  const double nn = double(n);
  const double mI = double(s) / nn;
  const double vI = double(q) - mI * (nn * mI);
  // The small threshold also catches rounding residue and keeps the square root's divisor above
  // zero.
  if (vI <= 0.000001 || tvar <= 0.000001) return 0;
  return (double(dot) - tmean * (nn * mI)) / std::sqrt(vI * tvar);
}

double ncc(const Gray& img, const integral& ii, const Gray& tpl, int x, int y, double tmean,
           double tvar) {
  const int64_t n = int64_t(tpl.W) * tpl.H;
  auto [s, q] = ii.at(x, y, tpl.W, tpl.H);
  const double nn = double(n);
  const double mI = double(s) / nn;
  const double vI = double(q) - mI * (nn * mI);
  if (vI <= 0.000001 || tvar <= 0.000001) return 0;
  // Whole numbers below 2^53 are exact in a double, so this matches an integer dot product.
  double dot = 0;
  for (int i = 0; i < tpl.H; ++i) {
    const uint8_t* ir = img.row(y + i) + x;
    const uint8_t* tr = tpl.row(i);
    for (int j = 0; j < tpl.W; ++j) dot += double(ir[j]) * double(tr[j]);
  }
  return (dot - tmean * (nn * mI)) / std::sqrt(vI * tvar);
}

}  // namespace orvik::vision
