#include "vision/kernels.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace orvik::vision::detail {

// ---------------------------------------------------------------------------------------------
// Direct dot products.

TemplateRows::TemplateRows(const Gray& t) : w(t.W), h(t.H), pix(t.Pix.data()) {
  pairsPerRow = (w + 1) / 2;
  pairs.resize(size_t(pairsPerRow) * size_t(h));
  for (int i = 0; i < h; ++i) {
    for (int p = 0; p < pairsPerRow; ++p) {
      uint32_t a = t.at(2 * p, i);
      uint32_t b = 2 * p + 1 < w ? t.at(2 * p + 1, i) : 0;
      pairs[size_t(i) * pairsPerRow + p] = int32_t(a | (b << 16));
    }
  }
  // 255 * 255 * 33025 < 2^31: that many products fit a signed 32-bit sum.
  chunkRows = std::max(1, 33025 / std::max(w + 1, 1));
}

bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

void dotRowScalar(const Gray& img, const TemplateRows& t, int x0, int y, int count, int64_t* out) {
  const size_t stride = size_t(img.W);
  for (int k = 0; k < count; ++k) out[k] = 0;
  for (int i = 0; i < t.h; ++i) {
    const uint8_t* trow = t.pix + size_t(i) * size_t(t.w);
    const uint8_t* irow = img.Pix.data() + size_t(y + i) * stride + size_t(x0);
    for (int k = 0; k < count; ++k) {
      const uint8_t* p = irow + k;
      int32_t acc = 0;  // one template row: at most 255*255*32768 < 2^31
      for (int j = 0; j < t.w; ++j) acc += int32_t(p[j]) * int32_t(trow[j]);
      out[k] += acc;
    }
  }
}

namespace {

// 16 placements at once: for template columns j and j+1 the image bytes at x+j and x+j+1 are
// widened to 16 bits, interleaved, and multiplied pairwise with (t[j], t[j+1]) by one madd.
// The low half of the interleave holds placements 0-3 and 8-11, the high half 4-7 and 12-15.
// G groups of 16 placements share each broadcast template pair.
template <int G>
__attribute__((target("avx2"), always_inline)) inline void groupAvx2(
    const uint8_t* base, size_t stride, const TemplateRows& t, int x, int y, int i0, int i1,
    int32_t* res) {
  __m256i lo[G], hi[G];
  for (int g = 0; g < G; ++g) lo[g] = hi[g] = _mm256_setzero_si256();
  for (int i = i0; i < i1; ++i) {
    const uint8_t* r = base + size_t(y + i) * stride + size_t(x);
    const int32_t* tp = t.pairs.data() + size_t(i) * t.pairsPerRow;
    for (int p = 0; p < t.pairsPerRow; ++p) {
      __m256i tv = _mm256_set1_epi32(tp[p]);
      const uint8_t* q = r + 2 * p;
      for (int g = 0; g < G; ++g) {
        __m256i u = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * g)));
        __m256i v =
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * g + 1)));
        lo[g] = _mm256_add_epi32(lo[g], _mm256_madd_epi16(_mm256_unpacklo_epi16(u, v), tv));
        hi[g] = _mm256_add_epi32(hi[g], _mm256_madd_epi16(_mm256_unpackhi_epi16(u, v), tv));
      }
    }
  }
  for (int g = 0; g < G; ++g) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(res + 16 * g),
                        _mm256_permute2x128_si256(lo[g], hi[g], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(res + 16 * g + 8),
                        _mm256_permute2x128_si256(lo[g], hi[g], 0x31));
  }
}

__attribute__((target("avx2"))) void dotRowAvx2(const Gray& img, const TemplateRows& t, int x0,
                                                int y, int count, int64_t* out) {
  const size_t stride = size_t(img.W);
  const uint8_t* base = img.Pix.data();
  // A group of 16 placements starting at x reads the bytes [x, x + 2*pairsPerRow + 15) of each
  // template row; only the image's last row has nothing readable after it.
  const size_t limit = img.Pix.size();
  auto safe = [&](int x) {
    return size_t(y + t.h - 1) * stride + size_t(x) + size_t(2 * t.pairsPerRow + 15) <= limit;
  };
  for (int k = 0; k < count; ++k) out[k] = 0;
  alignas(32) int32_t res[32];
  for (int i0 = 0; i0 < t.h; i0 += t.chunkRows) {
    const int i1 = std::min(t.h, i0 + t.chunkRows);
    int k = 0;
    for (; k + 32 <= count && safe(x0 + k + 16); k += 32) {
      groupAvx2<2>(base, stride, t, x0 + k, y, i0, i1, res);
      for (int m = 0; m < 32; ++m) out[k + m] += res[m];
    }
    for (; k + 16 <= count && safe(x0 + k); k += 16) {
      groupAvx2<1>(base, stride, t, x0 + k, y, i0, i1, res);
      for (int m = 0; m < 16; ++m) out[k + m] += res[m];
    }
    // The rest: one more group ending at the last placement, overlapping placements already
    // done (only the new ones are added), when the row is at least 16 placements long.
    if (k < count && count >= 16 && safe(x0 + count - 16)) {
      groupAvx2<1>(base, stride, t, x0 + count - 16, y, i0, i1, res);
      for (int m = 16 - (count - k); m < 16; ++m) out[count - 16 + m] += res[m];
      k = count;
    }
    for (; k < count; ++k) {
      int64_t acc = 0;
      for (int i = i0; i < i1; ++i) {
        const uint8_t* p = base + size_t(y + i) * stride + size_t(x0 + k);
        const uint8_t* trow = t.pix + size_t(i) * size_t(t.w);
        int32_t s = 0;
        for (int j = 0; j < t.w; ++j) s += int32_t(p[j]) * int32_t(trow[j]);
        acc += s;
      }
      out[k] += acc;
    }
  }
}

// Pixels [from, to) of one row of a window added to its sums, one at a time: the whole row on
// the scalar path, the tail past the last 16 on the AVX2 one.
__attribute__((always_inline)) inline void addRow(const uint8_t* ir, const uint8_t* tr, int from, int to, int64_t& rs,
                                                  int64_t& rq, int64_t& rd) {
  for (int j = from; j < to; ++j) {
    rs += ir[j];
    rq += int64_t(int32_t(ir[j]) * ir[j]);  // 255 * 255 fits an int
    rd += int64_t(int32_t(ir[j]) * tr[j]);
  }
}

void windowScalar(const Gray& img, const Gray& tpl, int x, int y, int64_t& s, int64_t& q,
                  int64_t& dot) {
  s = q = dot = 0;
  for (int i = 0; i < tpl.H; ++i) {
    const uint8_t* ir = img.row(y + i) + x;
    const uint8_t* tr = tpl.row(i);
    int64_t rs = 0, rq = 0, rd = 0;
    addRow(ir, tr, 0, tpl.W, rs, rq, rd);
    s += rs;
    q += rq;
    dot += rd;
  }
}

inline int64_t hsum32(__m256i v) __attribute__((target("avx2")));
inline int64_t hsum32(__m256i v) {
  alignas(32) int32_t a[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(a), v);
  int64_t r = 0;
  for (int k = 0; k < 8; ++k) r += a[k];
  return r;
}

// One window, 16 pixels at a time along each row. Each 32-bit lane sums at most 2 * 32768 / 16
// squares per row (< 2^28), then rows are added in 64 bits.
__attribute__((target("avx2"))) void windowAvx2(const Gray& img, const Gray& tpl, int x, int y,
                                                int64_t& s, int64_t& q, int64_t& dot) {
  s = q = dot = 0;
  const int w = tpl.W;
  const int wv = w / 16 * 16;
  for (int i = 0; i < tpl.H; ++i) {
    const uint8_t* ir = img.row(y + i) + x;
    const uint8_t* tr = tpl.row(i);
    __m256i vs = _mm256_setzero_si256(), vq = vs, vd = vs;
    for (int j = 0; j < wv; j += 16) {
      __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ir + j)));
      __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tr + j)));
      vs = _mm256_add_epi32(vs, _mm256_madd_epi16(a, _mm256_set1_epi16(1)));
      vq = _mm256_add_epi32(vq, _mm256_madd_epi16(a, a));
      vd = _mm256_add_epi32(vd, _mm256_madd_epi16(a, b));
    }
    int64_t rs = hsum32(vs), rq = hsum32(vq), rd = hsum32(vd);
    addRow(ir, tr, wv, w, rs, rq, rd);
    s += rs;
    q += rq;
    dot += rd;
  }
}

// A non-negative integer below 2^52 as a double, by placing it in the mantissa: unlike the
// int64 conversion, this vectorises without AVX-512.
__attribute__((always_inline)) inline double asDouble(int64_t v) {
  uint64_t bits = uint64_t(v) | 0x4330000000000000ull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d - 4503599627370496.0;
}

__attribute__((always_inline)) inline void prefilterBody(const int64_t* __restrict s,
                                                         const int64_t* __restrict q,
                                                         const int64_t* __restrict dot, int count,
                                                         double n, double tS, double tn,
                                                         double floor2, uint8_t* __restrict pass) {
  for (int k = 0; k < count; ++k) {
    const double sd = asDouble(s[k]), qd = asDouble(q[k]), dd = asDouble(dot[k]);
    const double num = n * dd - tS * sd;
    const double vn = n * qd - sd * sd;
    pass[k] = (vn > 0) & ((vn <= n) | ((num > 0) & (num * num >= floor2 * vn * tn)));
  }
}

__attribute__((target("avx2,fma"))) void prefilterAvx2(const int64_t* s, const int64_t* q,
                                                       const int64_t* dot, int count, double n,
                                                       double tS, double tn, double floor2,
                                                       uint8_t* pass) {
  prefilterBody(s, q, dot, count, n, tS, tn, floor2, pass);
}

}  // namespace

void prefilterRow(const int64_t* s, const int64_t* q, const int64_t* dot, int count, double n,
                  double tS, double tn, double floor2, uint8_t* pass) {
  if (haveAvx2()) {
    prefilterAvx2(s, q, dot, count, n, tS, tn, floor2, pass);
  } else {
    prefilterBody(s, q, dot, count, n, tS, tn, floor2, pass);
  }
}

void dotRow(const Gray& img, const TemplateRows& t, int x0, int y, int count, int64_t* out) {
  if (haveAvx2()) {
    dotRowAvx2(img, t, x0, y, count, out);
  } else {
    dotRowScalar(img, t, x0, y, count, out);
  }
}

void window(const Gray& img, const Gray& tpl, int x, int y, int64_t& s, int64_t& q, int64_t& dot) {
  if (haveAvx2()) {
    windowAvx2(img, tpl, x, y, s, q, dot);
  } else {
    windowScalar(img, tpl, x, y, s, q, dot);
  }
}

// ---------------------------------------------------------------------------------------------
// FFT correlation.
//
// A mixed-radix (2, 3, 4, 5) Stockham FFT in split real/imaginary form, run on a block of B
// independent sequences at once: element k of sequence b lives at [k * B + b], so every
// butterfly is a loop over b that the compiler turns into vector instructions. The 2-D
// correlation packs pairs of image rows into one complex sequence (the real-input trick),
// transforms columns, then rows (gathering B rows at a time, which transposes them), multiplies
// by the template's conjugate spectrum and runs the same steps backwards.

int smoothSize(int n) {
  if (n <= 1) return 1;
  for (int m = n;; ++m) {
    int r = m;
    for (int p : {2, 3, 5}) {
      while (r % p == 0) r /= p;
    }
    if (r == 1) return m;
  }
}

namespace {

// Large scratch buffers, uninitialised (every element read is written first). Big ones are
// aligned to 2 MiB and offered to the kernel for huge pages: first-touch page faults on tens of
// megabytes would otherwise cost a third of a large search.
void* bigAlloc(size_t bytes) {
  constexpr size_t kHuge = size_t(2) << 20;
  void* p;
  if (bytes >= kHuge) {
    const size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    p = std::aligned_alloc(kHuge, rounded);
    if (p) madvise(p, rounded, MADV_HUGEPAGE);
  } else {
    p = std::malloc(bytes ? bytes : 1);
  }
  if (!p) throw std::bad_alloc();
  return p;
}

template <class T>
struct BigBuf {
  T* p;
  explicit BigBuf(size_t n) : p(static_cast<T*>(bigAlloc(n * sizeof(T)))) {}
  ~BigBuf() { std::free(p); }
  BigBuf(const BigBuf&) = delete;
  BigBuf& operator=(const BigBuf&) = delete;
  T& operator[](size_t i) { return p[i]; }
  T* get() { return p; }
};

constexpr int B = 8;  // sequences per block: 8 doubles = two AVX2 registers per component

struct Stage {
  int p;   // radix
  int ns;  // length of the sub-transforms already done
  std::vector<double> twr, twi;  // for (j % ns, r): exp(-2 pi i r (j % ns) / (ns p))
};

struct Plan {
  int n = 0;
  std::vector<Stage> stages;

  explicit Plan(int len) : n(len) {
    std::vector<int> radices;
    int m = n;
    while (m % 4 == 0) radices.push_back(4), m /= 4;
    while (m % 2 == 0) radices.push_back(2), m /= 2;
    while (m % 3 == 0) radices.push_back(3), m /= 3;
    while (m % 5 == 0) radices.push_back(5), m /= 5;
    int ns = 1;
    for (int p : radices) {
      Stage s;
      s.p = p;
      s.ns = ns;
      s.twr.resize(size_t(ns) * p);
      s.twi.resize(size_t(ns) * p);
      for (int j = 0; j < ns; ++j) {
        for (int r = 0; r < p; ++r) {
          // Reduce the angle exactly in integers before the one rounding of cos/sin.
          long double a = -2.0L * 3.14159265358979323846264338327950288L *
                          static_cast<long double>(int64_t(r) * j % (int64_t(ns) * p)) /
                          static_cast<long double>(int64_t(ns) * p);
          s.twr[size_t(j) * p + r] = double(std::cos(a));
          s.twi[size_t(j) * p + r] = double(std::sin(a));
        }
      }
      stages.push_back(std::move(s));
      ns *= p;
    }
  }
};

constexpr double kS3 = 0.86602540378443864676;  // sin(2 pi / 3)
const double kC51 = std::cos(2 * M_PI / 5), kC52 = std::cos(4 * M_PI / 5);
const double kS51 = std::sin(2 * M_PI / 5), kS52 = std::sin(4 * M_PI / 5);

// One Stockham pass of radix p from (xr, xi) to (yr, yi), forward sign.
template <int P>
__attribute__((always_inline)) inline void pass(const Plan& plan, const Stage& st, const double* __restrict xr,
                 const double* __restrict xi, double* __restrict yr, double* __restrict yi) {
  const int n = plan.n, m = n / P, ns = st.ns;
  for (int j = 0; j < m; ++j) {
    const int jm = j % ns;
    const int out = (j / ns) * ns * P + jm;
    double wr[P], wi[P];
    for (int r = 0; r < P; ++r) {
      wr[r] = st.twr[size_t(jm) * P + r];
      wi[r] = st.twi[size_t(jm) * P + r];
    }
    const bool tw = ns > 1;
    double vr[P][B], vi[P][B];
    for (int r = 0; r < P; ++r) {
      const double* sr = xr + size_t(j + r * m) * B;
      const double* si = xi + size_t(j + r * m) * B;
      if (tw && r > 0) {
        for (int b = 0; b < B; ++b) {
          vr[r][b] = sr[b] * wr[r] - si[b] * wi[r];
          vi[r][b] = sr[b] * wi[r] + si[b] * wr[r];
        }
      } else {
        for (int b = 0; b < B; ++b) {
          vr[r][b] = sr[b];
          vi[r][b] = si[b];
        }
      }
    }
    double* o[P][2];
    for (int r = 0; r < P; ++r) {
      o[r][0] = yr + size_t(out + r * ns) * B;
      o[r][1] = yi + size_t(out + r * ns) * B;
    }
    if constexpr (P == 2) {
      for (int b = 0; b < B; ++b) {
        o[0][0][b] = vr[0][b] + vr[1][b];
        o[0][1][b] = vi[0][b] + vi[1][b];
        o[1][0][b] = vr[0][b] - vr[1][b];
        o[1][1][b] = vi[0][b] - vi[1][b];
      }
    } else if constexpr (P == 4) {
      for (int b = 0; b < B; ++b) {
        double t0r = vr[0][b] + vr[2][b], t0i = vi[0][b] + vi[2][b];
        double t1r = vr[0][b] - vr[2][b], t1i = vi[0][b] - vi[2][b];
        double t2r = vr[1][b] + vr[3][b], t2i = vi[1][b] + vi[3][b];
        // (v1 - v3) * (-i)
        double t3r = vi[1][b] - vi[3][b], t3i = vr[3][b] - vr[1][b];
        o[0][0][b] = t0r + t2r;
        o[0][1][b] = t0i + t2i;
        o[2][0][b] = t0r - t2r;
        o[2][1][b] = t0i - t2i;
        o[1][0][b] = t1r + t3r;
        o[1][1][b] = t1i + t3i;
        o[3][0][b] = t1r - t3r;
        o[3][1][b] = t1i - t3i;
      }
    } else if constexpr (P == 3) {
      for (int b = 0; b < B; ++b) {
        double sr = vr[1][b] + vr[2][b], si = vi[1][b] + vi[2][b];
        double dr = vr[1][b] - vr[2][b], di = vi[1][b] - vi[2][b];
        double tr = vr[0][b] - 0.5 * sr, ti = vi[0][b] - 0.5 * si;
        // u = -i * s3 * d
        double ur = kS3 * di, ui = -kS3 * dr;
        o[0][0][b] = vr[0][b] + sr;
        o[0][1][b] = vi[0][b] + si;
        o[1][0][b] = tr + ur;
        o[1][1][b] = ti + ui;
        o[2][0][b] = tr - ur;
        o[2][1][b] = ti - ui;
      }
    } else {
      static_assert(P == 5);
      const double c1 = kC51, c2 = kC52, s1 = kS51, s2 = kS52;
      for (int b = 0; b < B; ++b) {
        double a1r = vr[1][b] + vr[4][b], a1i = vi[1][b] + vi[4][b];
        double a2r = vr[2][b] + vr[3][b], a2i = vi[2][b] + vi[3][b];
        double b1r = vr[1][b] - vr[4][b], b1i = vi[1][b] - vi[4][b];
        double b2r = vr[2][b] - vr[3][b], b2i = vi[2][b] - vi[3][b];
        double t1r = vr[0][b] + c1 * a1r + c2 * a2r, t1i = vi[0][b] + c1 * a1i + c2 * a2i;
        double t2r = vr[0][b] + c2 * a1r + c1 * a2r, t2i = vi[0][b] + c2 * a1i + c1 * a2i;
        double u1r = s1 * b1r + s2 * b2r, u1i = s1 * b1i + s2 * b2i;
        double u2r = s2 * b1r - s1 * b2r, u2i = s2 * b1i - s1 * b2i;
        o[0][0][b] = vr[0][b] + a1r + a2r;
        o[0][1][b] = vi[0][b] + a1i + a2i;
        // t - i u = (t.r + u.i, t.i - u.r); t + i u = (t.r - u.i, t.i + u.r)
        o[1][0][b] = t1r + u1i;
        o[1][1][b] = t1i - u1r;
        o[4][0][b] = t1r - u1i;
        o[4][1][b] = t1i + u1r;
        o[2][0][b] = t2r + u2i;
        o[2][1][b] = t2i - u2r;
        o[3][0][b] = t2r - u2i;
        o[3][1][b] = t2i + u2r;
      }
    }
  }
}

// Forward transform of B sequences in (re, im); (wr, wi) is scratch of the same size. The
// result ends in (re, im). The inverse (unscaled) is the forward one with re and im swapped.
template <bool Avx>
__attribute__((always_inline)) inline void fftBlockImpl(const Plan& plan, double* re, double* im, double* wr, double* wi) {
  double *xr = re, *xi = im, *yr = wr, *yi = wi;
  for (const Stage& st : plan.stages) {
    switch (st.p) {
      case 2: pass<2>(plan, st, xr, xi, yr, yi); break;
      case 3: pass<3>(plan, st, xr, xi, yr, yi); break;
      case 4: pass<4>(plan, st, xr, xi, yr, yi); break;
      default: pass<5>(plan, st, xr, xi, yr, yi); break;
    }
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  if (xr != re) {
    std::memcpy(re, xr, sizeof(double) * size_t(plan.n) * B);
    std::memcpy(im, xi, sizeof(double) * size_t(plan.n) * B);
  }
}

__attribute__((target("avx2,fma"))) void fftBlockAvx2(const Plan& plan, double* re, double* im,
                                                      double* wr, double* wi) {
  fftBlockImpl<true>(plan, re, im, wr, wi);
}
void fftBlockPlain(const Plan& plan, double* re, double* im, double* wr, double* wi) {
  fftBlockImpl<false>(plan, re, im, wr, wi);
}

void fftBlock(const Plan& plan, double* re, double* im, double* wr, double* wi) {
  if (haveAvx2()) {
    fftBlockAvx2(plan, re, im, wr, wi);
  } else {
    fftBlockPlain(plan, re, im, wr, wi);
  }
}

struct Block {
  std::vector<double> re, im, wr, wi;
  explicit Block(int n) : re(size_t(n) * B), im(size_t(n) * B), wr(size_t(n) * B), wi(size_t(n) * B) {}
};

// Real-input post-processing along y: from Z (the transform of rows 2k + i * rows 2k+1, length
// M) to the half spectrum A[k], k = 0..M, of the real columns (length 2M).
//   A[k] = E[k] + W^k O[k], E = (Z[k] + conj Z[M-k]) / 2, O = (Z[k] - conj Z[M-k]) / (2i)
struct HalfTwiddles {
  std::vector<double> c, s;  // W^k = exp(-2 pi i k / 2M) = c[k] + i s[k], k = 0..M
  explicit HalfTwiddles(int M) : c(size_t(M) + 1), s(size_t(M) + 1) {
    for (int k = 0; k <= M; ++k) {
      long double a = -3.14159265358979323846264338327950288L * k / static_cast<long double>(M);
      c[k] = double(std::cos(a));
      s[k] = double(std::sin(a));
    }
  }
};

}  // namespace

Dots::~Dots() { std::free(p); }

void Dots::reset(size_t n) {
  std::free(p);
  p = nullptr;
  p = static_cast<int64_t*>(bigAlloc(n * sizeof(int64_t)));
}

void corrFFT(const Gray& img, const Gray& tpl, int x0, int y0, int x1, int y1, Dots& out) {
  const int ow = x1 - x0, oh = y1 - y0;
  const int w = tpl.W, h = tpl.H;
  const int aw = ow + w - 1, ah = oh + h - 1;  // the image area the placements read
  // Circular correlation equals the linear one for every placement inside the area as long as
  // the transform is at least as large as the area: no zero padding for the template's size.
  const int Nx = smoothSize(aw);
  const int M = smoothSize((ah + 1) / 2);  // complex length along y (two real rows each)
  const int rows = M + 1;                  // half spectrum rows 0..M
  Plan px(Nx), py(M);
  HalfTwiddles ht(M);

  // Spectrum buffers, row-major [rows][Nx]: the image's, later overwritten by the product.
  // Uninitialised on purpose: every element read is written first, and zero-filling tens of
  // megabytes would cost as much as a transform. Only the area's aw columns are stored.
  BigBuf<double> Ar(size_t(rows) * aw), Ai(size_t(rows) * aw);
  // The template's y-transform only has w non-zero columns.
  BigBuf<double> Tr(size_t(rows) * w), Ti(size_t(rows) * w);

  Block by(M);
  // Step 1: columns, real input along y, B columns at a time.
  auto columns = [&](const uint8_t* src, size_t stride, int srcW, int srcH, int cols,
                     double* dr, double* di, size_t dstride) {
    for (int c0 = 0; c0 < cols; c0 += B) {
      const int nb = std::min(B, cols - c0);
      for (int k = 0; k < M; ++k) {
        double* zr = by.re.data() + size_t(k) * B;
        double* zi = by.im.data() + size_t(k) * B;
        int r0 = 2 * k, r1 = 2 * k + 1;
        for (int b = 0; b < B; ++b) {
          int c = c0 + b;
          bool inCol = b < nb && c < srcW;
          zr[b] = inCol && r0 < srcH ? double(int(src[size_t(r0) * stride + c]) - 128) : 0.0;
          zi[b] = inCol && r1 < srcH ? double(int(src[size_t(r1) * stride + c]) - 128) : 0.0;
        }
      }
      fftBlock(py, by.re.data(), by.im.data(), by.wr.data(), by.wi.data());
      for (int k = 0; k <= M; ++k) {
        const int k1 = k % M, k2 = (M - k) % M;
        const double* zr1 = by.re.data() + size_t(k1) * B;
        const double* zi1 = by.im.data() + size_t(k1) * B;
        const double* zr2 = by.re.data() + size_t(k2) * B;
        const double* zi2 = by.im.data() + size_t(k2) * B;
        const double wc = ht.c[k], ws = ht.s[k];
        for (int b = 0; b < nb; ++b) {
          double er = 0.5 * (zr1[b] + zr2[b]), ei = 0.5 * (zi1[b] - zi2[b]);
          // (Z1 - conj Z2) / (2i): d = Z1 - conj Z2 = (zr1 - zr2) + i (zi1 + zi2); d/(2i) = (d.i - i d.r)/2
          double orr = 0.5 * (zi1[b] + zi2[b]), oi = -0.5 * (zr1[b] - zr2[b]);
          dr[size_t(k) * dstride + c0 + b] = er + wc * orr - ws * oi;
          di[size_t(k) * dstride + c0 + b] = ei + wc * oi + ws * orr;
        }
      }
    }
  };
  const uint8_t* area = img.Pix.data() + size_t(y0) * img.W + x0;
  columns(area, size_t(img.W), aw, ah, aw, Ar.get(), Ai.get(), size_t(aw));
  columns(tpl.Pix.data(), size_t(w), w, h, w, Tr.get(), Ti.get(), size_t(w));

  // Step 2: rows of the half spectrum along x, B rows at a time: transform the image's and the
  // template's rows, multiply by the conjugate, transform back. Only the first ow columns of
  // the result are ever read.
  Block bx(Nx), bt(Nx);
  for (int k0 = 0; k0 < rows; k0 += B) {
    const int nb = std::min(B, rows - k0);
    for (int c = 0; c < Nx; ++c) {
      double* xr = bx.re.data() + size_t(c) * B;
      double* xi = bx.im.data() + size_t(c) * B;
      double* tr = bt.re.data() + size_t(c) * B;
      double* ti = bt.im.data() + size_t(c) * B;
      for (int b = 0; b < B; ++b) {
        int k = k0 + b;
        bool in = b < nb;
        xr[b] = in && c < aw ? Ar[size_t(k) * aw + c] : 0.0;
        xi[b] = in && c < aw ? Ai[size_t(k) * aw + c] : 0.0;
        tr[b] = in && c < w ? Tr[size_t(k) * w + c] : 0.0;
        ti[b] = in && c < w ? Ti[size_t(k) * w + c] : 0.0;
      }
    }
    fftBlock(px, bx.re.data(), bx.im.data(), bx.wr.data(), bx.wi.data());
    fftBlock(px, bt.re.data(), bt.im.data(), bt.wr.data(), bt.wi.data());
    for (size_t e = 0; e < size_t(Nx) * B; ++e) {
      double ar = bx.re[e], ai = bx.im[e], tr = bt.re[e], ti = bt.im[e];
      bx.re[e] = ar * tr + ai * ti;  // A * conj(T)
      bx.im[e] = ai * tr - ar * ti;
    }
    // Inverse: the forward transform with real and imaginary parts exchanged.
    fftBlock(px, bx.im.data(), bx.re.data(), bx.wi.data(), bx.wr.data());
    for (int c = 0; c < ow; ++c) {
      for (int b = 0; b < nb; ++b) {
        Ar[size_t(k0 + b) * aw + c] = bx.re[size_t(c) * B + b];
        Ai[size_t(k0 + b) * aw + c] = bx.im[size_t(c) * B + b];
      }
    }
  }

  // Step 3: back along y for the ow output columns: rebuild Z from the half spectrum, inverse
  // transform, and unpack even and odd rows.
  //   E = (A[k] + conj A[M-k]) / 2, O = (A[k] - conj A[M-k]) W^-k / 2, Z = E + i O
  const double scale = 1.0 / (double(M) * double(Nx));
  out.reset(size_t(ow) * size_t(oh));
  for (int c0 = 0; c0 < ow; c0 += B) {
    const int nb = std::min(B, ow - c0);
    for (int k = 0; k < M; ++k) {
      double* zr = by.re.data() + size_t(k) * B;
      double* zi = by.im.data() + size_t(k) * B;
      const double wc = ht.c[k], ws = -ht.s[k];  // W^-k
      for (int b = 0; b < B; ++b) {
        if (b >= nb) {
          zr[b] = zi[b] = 0;
          continue;
        }
        size_t i1 = size_t(k) * aw + c0 + b, i2 = size_t(M - k) * aw + c0 + b;
        double a1r = Ar[i1], a1i = Ai[i1], a2r = Ar[i2], a2i = -Ai[i2];  // conj A[M-k]
        double er = 0.5 * (a1r + a2r), ei = 0.5 * (a1i + a2i);
        double dr = 0.5 * (a1r - a2r), di = 0.5 * (a1i - a2i);
        double orr = dr * wc - di * ws, oi = dr * ws + di * wc;
        zr[b] = er - oi;  // E + i O
        zi[b] = ei + orr;
      }
    }
    fftBlock(py, by.im.data(), by.re.data(), by.wi.data(), by.wr.data());
    for (int k = 0; k < M; ++k) {
      for (int b = 0; b < nb; ++b) {
        int r0 = 2 * k, r1 = 2 * k + 1;
        if (r0 < oh) out[size_t(r0) * ow + c0 + b] = std::llround(by.re[size_t(k) * B + b] * scale);
        if (r1 < oh) out[size_t(r1) * ow + c0 + b] = std::llround(by.im[size_t(k) * B + b] * scale);
      }
    }
  }
}

double directCost(double placements, double n) {
  // About 0.03 ns per multiply-add with AVX2 (16 lanes, some overhead), 0.5 ns without.
  return placements * n * (haveAvx2() ? 0.03 : 0.5) + placements * 4.0;
}

double fftCost(int aw, int ah, int /*tw*/) {
  double nx = smoothSize(aw), m = smoothSize((ah + 1) / 2);
  double area = nx * m;
  // Three passes of (Nx x M) complex transforms plus the template's; ~1.5 ns per point-stage.
  return area * (std::log2(area) + 4.0) * 2.2 * (haveAvx2() ? 1.0 : 2.0);
}

}  // namespace orvik::vision::detail
