// Area-average resizing: each output pixel the mean of the source area it covers.
//
// Separable: source rows are first summed into one row per output row (whole rows, contiguous,
// which the compiler vectorises), then that row is summed across through per-output taps. Built
// with -O3 (see CMakeLists.txt): at -O2 g++ 12 leaves these loops scalar, about twice as slow.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/image.h"

namespace orvik {

namespace {

// Weights are fixed point with 14 fraction bits; the pass down the rows keeps 8 fraction bits
// in 16-bit sums, the pass across weighs those again, so every sum fits in 32 bits
// (255 << 8 times 1 << 14 < 2^32) and the result is rounded once more at the end.
constexpr int kWeightBits = 14;
constexpr int32_t kWeightOne = 1 << kWeightBits;

// For each output position along one axis: the source pixels it covers and their weights.
struct AxisTaps {
  std::vector<int> first;       // first source pixel
  std::vector<int> count;       // how many source pixels
  std::vector<uint32_t> at;     // where its weights start in `weight`
  std::vector<uint16_t> weight; // per output, summing to exactly kWeightOne
};

// Output pixel o covers [o*in, (o+1)*in) and source pixel i covers [i*out, (i+1)*out), in units
// of 1/(in*out) of the axis: the overlap over `in` is source pixel i's share of output pixel o.
AxisTaps axisTaps(int in, int out) {
  AxisTaps t;
  t.first.resize(size_t(out));
  t.count.resize(size_t(out));
  t.at.resize(size_t(out));
  std::vector<std::pair<int64_t, size_t>> lost;  // (what flooring dropped, weight index)
  for (int o = 0; o < out; ++o) {
    const int64_t a = int64_t(o) * in, b = a + in;
    const int i0 = int(a / out), i1 = int((b - 1) / out);
    t.first[size_t(o)] = i0;
    t.count[size_t(o)] = i1 - i0 + 1;
    t.at[size_t(o)] = uint32_t(t.weight.size());
    // Each share floored, then the units that flooring lost go to the shares that lost the
    // most (largest remainder), so the weights sum to exactly kWeightOne at any ratio and a
    // flat area keeps exactly its colour.
    lost.clear();
    int32_t sum = 0;
    for (int i = i0; i <= i1; ++i) {
      const int64_t lo = std::max<int64_t>(a, int64_t(i) * out), hi = std::min<int64_t>(b, int64_t(i + 1) * out);
      const int64_t num = (hi - lo) * kWeightOne;
      t.weight.push_back(uint16_t(num / in));
      sum += int32_t(num / in);
      lost.emplace_back(num % in, t.weight.size() - 1);
    }
    const size_t left = size_t(kWeightOne - sum);  // fewer than the number of taps
    if (left > 0) {
      std::partial_sort(lost.begin(), lost.begin() + std::ptrdiff_t(left), lost.end(),
                        [](const auto& x, const auto& y) { return x.first > y.first || (x.first == y.first && x.second < y.second); });
      for (size_t k = 0; k < left; ++k) ++t.weight[lost[k].second];
    }
  }
  return t;
}

// The horizontal taps laid out for the inner loop: every output has the same number of taps K
// (the most any output has), those it does not need weighted 0 and placed so that all K stay
// inside the row.
struct PaddedTaps {
  int k = 0;
  std::vector<uint32_t> first;  // per output
  std::vector<uint16_t> weight; // per output, K each
};

PaddedTaps padTaps(const AxisTaps& t, int in) {
  PaddedTaps p;
  const size_t n = t.first.size();
  for (size_t o = 0; o < n; ++o) p.k = std::max(p.k, t.count[o]);
  p.first.resize(n);
  p.weight.assign(n * size_t(p.k), 0);
  for (size_t o = 0; o < n; ++o) {
    const int first = std::min(t.first[o], in - p.k);  // an output never has more taps than the row has pixels
    p.first[o] = uint32_t(first);
    for (int j = 0; j < t.count[o]; ++j) p.weight[o * size_t(p.k) + size_t(t.first[o] - first + j)] = t.weight[t.at[o] + size_t(j)];
  }
  return p;
}

// One row of vertical sums (8 fraction bits) through the horizontal taps into output pixels.
template <int CH, int K>
void horizontal(const uint16_t* mid, const PaddedTaps& t, int outW, uint8_t* dst) {
  const uint32_t* first = t.first.data();
  const uint16_t* w = t.weight.data();
  for (int o = 0; o < outW; ++o, w += K, dst += CH) {
    const uint16_t* p = mid + size_t(first[o]) * CH;
    for (int c = 0; c < CH; ++c) {
      uint32_t acc = 1u << 21;
      for (int k = 0; k < K; ++k) acc += uint32_t(p[k * CH + c]) * w[k];
      dst[c] = uint8_t(acc >> 22);
    }
  }
}

void horizontalAny(const uint16_t* mid, int ch, const PaddedTaps& t, int outW, uint8_t* dst) {
  const uint16_t* w = t.weight.data();
  for (int o = 0; o < outW; ++o, w += t.k) {
    const uint16_t* p = mid + size_t(t.first[size_t(o)]) * size_t(ch);
    for (int c = 0; c < ch; ++c) {
      uint32_t acc = 1u << 21;
      for (int k = 0; k < t.k; ++k) acc += uint32_t(p[size_t(k) * size_t(ch) + size_t(c)]) * w[k];
      *dst++ = uint8_t(acc >> 22);
    }
  }
}

// Vertical sums of one output row (8 fraction bits) from 1, 2 or 3 source rows. Separate
// functions with restrict pointers, so the vectoriser needs no run-time overlap checks.
void vertical1(const uint8_t* __restrict r0, uint16_t* __restrict m, size_t n) {
  for (size_t j = 0; j < n; ++j) m[j] = uint16_t(r0[j] << 8);
}
void vertical2(const uint8_t* __restrict r0, const uint8_t* __restrict r1, uint32_t w0, uint32_t w1,
               uint16_t* __restrict m, size_t n) {
  for (size_t j = 0; j < n; ++j) m[j] = uint16_t((r0[j] * w0 + r1[j] * w1 + 32) >> 6);
}
void vertical3(const uint8_t* __restrict r0, const uint8_t* __restrict r1, const uint8_t* __restrict r2, uint32_t w0,
               uint32_t w1, uint32_t w2, uint16_t* __restrict m, size_t n) {
  for (size_t j = 0; j < n; ++j) m[j] = uint16_t((r0[j] * w0 + r1[j] * w1 + r2[j] * w2 + 32) >> 6);
}

template <int CH>
void horizontalCh(const uint16_t* mid, const PaddedTaps& t, int outW, uint8_t* dst) {
  switch (t.k) {
    case 1: horizontal<CH, 1>(mid, t, outW, dst); break;
    case 2: horizontal<CH, 2>(mid, t, outW, dst); break;
    case 3: horizontal<CH, 3>(mid, t, outW, dst); break;
    case 4: horizontal<CH, 4>(mid, t, outW, dst); break;
    default: horizontalAny(mid, CH, t, outW, dst); break;
  }
}

}  // namespace

Image resizeArea(const Image& img, int w, int h) {
  Image out;
  out.channels = img.channels;
  out.format = img.format;
  const int ch = img.channels;
  if (img.empty() || w < 1 || h < 1 || ch < 1 || img.pix.size() < img.stride() * size_t(img.h)) return out;
  out.w = w;
  out.h = h;
  out.pix.resize(out.stride() * size_t(h));
  const AxisTaps ty = axisTaps(img.h, h);
  const PaddedTaps tx = padTaps(axisTaps(img.w, w), img.w);
  const size_t rowLen = img.stride();

  // Rows first (whole source rows, contiguous: the compiler vectorises these loops), then
  // across the one row of sums, so the pass that gathers works on output rows only.
  std::vector<uint16_t> mid(rowLen);
  std::vector<uint32_t> acc;
  for (int oy = 0; oy < h; ++oy) {
    const int first = ty.first[size_t(oy)], n = ty.count[size_t(oy)];
    const uint16_t* wy = ty.weight.data() + ty.at[size_t(oy)];
    uint16_t* m = mid.data();
    if (n == 1) {
      vertical1(img.row(first), m, rowLen);
    } else if (n == 2) {
      vertical2(img.row(first), img.row(first + 1), wy[0], wy[1], m, rowLen);
    } else if (n == 3) {
      vertical3(img.row(first), img.row(first + 1), img.row(first + 2), wy[0], wy[1], wy[2], m, rowLen);
    } else {
      acc.assign(rowLen, 32);
      for (int t = 0; t < n; ++t) {
        const uint8_t* r = img.row(first + t);
        const uint32_t k = wy[t];
        for (size_t j = 0; j < rowLen; ++j) acc[j] += r[j] * k;
      }
      for (size_t j = 0; j < rowLen; ++j) m[j] = uint16_t(acc[j] >> 6);
    }
    switch (ch) {
      case 1: horizontalCh<1>(m, tx, w, out.row(oy)); break;
      case 3: horizontalCh<3>(m, tx, w, out.row(oy)); break;
      case 4: horizontalCh<4>(m, tx, w, out.row(oy)); break;
      default: horizontalAny(m, ch, tx, w, out.row(oy)); break;
    }
  }
  return out;
}

}  // namespace orvik
