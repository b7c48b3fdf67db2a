// Grey images and the pieces of the score: grey conversion, downscale, summed-area tables,
// template statistics and the score of one placement, plus the exact dot-product kernels.
#include <gtest/gtest.h>

#include <cmath>

#include "unit/vision/desktop.h"
#include "vision/gray.h"
#include "vision/kernels.h"

namespace orvik::vision {
namespace {

Gray ramp(int w, int h) {
  Gray g(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) g.at(x, y) = uint8_t((x * 7 + y * 13 + x * y) & 0xFF);
  return g;
}

TEST(Gray, ToGrayKeepsGreyAndUsesPremultipliedFormula) {
  Image grey;
  grey.w = 3;
  grey.h = 2;
  grey.channels = 1;
  grey.pix = {0, 1, 127, 128, 254, 255};
  Gray g = ToGray(grey);
  EXPECT_EQ(g.W, 3);
  EXPECT_EQ(g.H, 2);
  EXPECT_EQ(g.Pix, grey.pix);

  Image c;
  c.w = 2;
  c.h = 2;
  c.channels = 4;
  c.pix = {255, 0, 0, 255, /**/ 255, 255, 255, 0, /**/ 255, 255, 255, 128, /**/ 0, 255, 0, 255};
  Gray gc = ToGray(c);
  EXPECT_EQ(gc.Pix, (std::vector<uint8_t>{76, 0, 128, 150}));  // transparent counts as black
}

TEST(Gray, DownIsATruncatingBoxFilter) {
  Gray g(5, 3);
  // 2x2 blocks: (0,0)-(1,1) = 1,2,3,5 -> 11/4 = 2; (2,0)-(3,1) = 10,10,10,11 -> 41/4 = 10
  const uint8_t px[] = {1, 2, 10, 10, 99, 3, 5, 10, 11, 99, 99, 99, 99, 99, 99};
  g.Pix.assign(std::begin(px), std::end(px));
  Gray d = g.down(2);
  ASSERT_EQ(d.W, 2);  // the fifth column and third row are dropped
  ASSERT_EQ(d.H, 1);
  EXPECT_EQ(d.Pix, (std::vector<uint8_t>{2, 10}));

  EXPECT_EQ(g.down(1).Pix, g.Pix);  // factor <= 1: itself
  EXPECT_EQ(g.down(0).Pix, g.Pix);
  Gray tiny(3, 3);
  tiny.Pix.assign(9, 7);
  EXPECT_EQ(tiny.down(4).W, 3);  // nothing would be left: itself
}

TEST(Gray, IntegralWindowsMatchDirectSums) {
  Gray g = ramp(23, 17);
  integral ii = newIntegral(g);
  ASSERT_EQ(ii.w, 24);
  ASSERT_EQ(ii.h, 18);
  for (int r = 0; r < ii.h; ++r) EXPECT_EQ(ii.sum[size_t(r) * ii.w], 0);
  for (int c = 0; c < ii.w; ++c) EXPECT_EQ(ii.sqr[c], 0);
  struct W {
    int x, y, w, h;
  };
  for (W win : {W{0, 0, 23, 17}, W{0, 0, 1, 1}, W{5, 3, 7, 9}, W{22, 16, 1, 1}, W{10, 0, 13, 4}}) {
    int64_t s = 0, q = 0;
    for (int y = win.y; y < win.y + win.h; ++y)
      for (int x = win.x; x < win.x + win.w; ++x) s += g.at(x, y), q += int64_t(g.at(x, y)) * g.at(x, y);
    auto got = ii.at(win.x, win.y, win.w, win.h);
    EXPECT_EQ(got.s, s);
    EXPECT_EQ(got.q, q);
  }
}

TEST(Gray, NccIsPearsonAndFlatScoresZero) {
  Gray img = ramp(40, 30);
  integral ii = newIntegral(img);
  Gray tpl(6, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) tpl.at(x, y) = img.at(11 + x, 7 + y);
  Stat st = statOf(tpl);
  EXPECT_NEAR(ncc(img, ii, tpl, 11, 7, st.mean, st.var), 1.0, 1e-12);

  // An affine change of brightness leaves the score at 1; inversion gives -1.
  Gray inv = tpl, brighter = tpl;
  for (auto& v : inv.Pix) v = uint8_t(255 - v);
  for (auto& v : brighter.Pix) v = uint8_t(v / 2 + 20);
  Stat si = statOf(inv);
  EXPECT_NEAR(ncc(img, ii, inv, 11, 7, si.mean, si.var), -1.0, 1e-12);

  Gray flat(6, 5);
  flat.Pix.assign(30, 200);
  Stat sf = statOf(flat);
  EXPECT_EQ(sf.var, 0);
  EXPECT_EQ(ncc(img, ii, flat, 3, 3, sf.mean, sf.var), 0);
  Gray flatImg(20, 20);
  flatImg.Pix.assign(400, 9);
  EXPECT_EQ(ncc(flatImg, newIntegral(flatImg), tpl, 2, 2, st.mean, st.var), 0);

  // statOf: mean and sum of squares less n * mean^2.
  Gray two(2, 1);
  two.Pix = {0, 10};
  Stat s2 = statOf(two);
  EXPECT_EQ(s2.mean, 5);
  EXPECT_EQ(s2.var, 50);
}

// The direct kernel must equal the scalar one everywhere, including the right edge of the
// image, the last row (nothing readable after it), odd widths and templates tall enough that
// 32-bit partial sums must be flushed.
TEST(Kernels, VectorDotProductsEqualScalarOnes) {
  Gray img = orvik::testing::desktopImage(400, 300, 3);
  for (auto [w, h] : {std::pair{1, 1}, {2, 3}, {7, 7}, {10, 10}, {33, 5}, {48, 48}, {250, 160}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    Gray tpl = orvik::testing::cut(img, 17, 9, w, h);
    detail::TemplateRows tr(tpl);
    for (int y : {0, 1, img.H - h}) {
      const int count = img.W - w + 1;
      std::vector<int64_t> a(count), b(count);
      detail::dotRow(img, tr, 0, y, count, a.data());
      detail::dotRowScalar(img, tr, 0, y, count, b.data());
      ASSERT_EQ(a, b) << "row " << y;
      // A short run starting mid-row.
      const int short_ = std::min(count - 3, 21);
      detail::dotRow(img, tr, 3, y, short_, a.data());
      detail::dotRowScalar(img, tr, 3, y, short_, b.data());
      ASSERT_TRUE(std::equal(a.begin(), a.begin() + short_, b.begin()));
    }
    int64_t s, q, dot;
    detail::window(img, tpl, img.W - w, img.H - h, s, q, dot);
    integral ii = newIntegral(img);
    auto sums = ii.at(img.W - w, img.H - h, w, h);
    EXPECT_EQ(s, sums.s);
    EXPECT_EQ(q, sums.q);
    std::vector<int64_t> d1(1);
    detail::dotRowScalar(img, tr, img.W - w, img.H - h, 1, d1.data());
    EXPECT_EQ(dot, d1[0]);
  }
}

// FFT correlation must give the exact integers for areas whose transform sizes mix the
// radices 2, 3, 4 and 5 (and odd heights, which the real-input packing pads).
TEST(Kernels, FftCorrelationIsExact) {
  Gray img = orvik::testing::desktopImage(640, 360, 5);
  struct Case {
    int w, h, x0, y0, x1, y1;
  };
  const Case cases[] = {
      {11, 9, 0, 0, 90, 57},        {31, 17, 100, 40, 171, 101}, {64, 3, 5, 7, 300, 8},
      {5, 40, 600, 300, 636, 321},  {120, 90, 0, 0, 520, 270},   {1, 1, 10, 10, 13, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " area " << c.x0 << "," << c.y0);
    Gray tpl = orvik::testing::cut(img, 201, 77, c.w, c.h);
    detail::TemplateRows tr(tpl);
    detail::Dots fd;
    detail::corrFFT(img, tpl, c.x0, c.y0, c.x1, c.y1, fd);
    int64_t tsum = 0;
    for (uint8_t v : tpl.Pix) tsum += v;
    integral ii = newIntegral(img);
    const int ow = c.x1 - c.x0;
    std::vector<int64_t> direct(ow);
    for (int y = c.y0; y < c.y1; ++y) {
      detail::dotRowScalar(img, tr, c.x0, y, ow, direct.data());
      for (int k = 0; k < ow; ++k) {
        const int64_t s = ii.at(c.x0 + k, y, c.w, c.h).s;
        const int64_t centred = direct[k] - 128 * s - 128 * tsum + int64_t(c.w) * c.h * 16384;
        ASSERT_EQ(fd[size_t(y - c.y0) * ow + k], centred) << "placement " << c.x0 + k << "," << y;
      }
    }
  }
}

TEST(Kernels, SmoothSizes) {
  const std::pair<int, int> cases[] = {{1, 1}, {7, 8}, {11, 12}, {1921, 1944}, {541, 576}, {1080, 1080}};
  for (auto [n, want] : cases) EXPECT_EQ(detail::smoothSize(n), want) << n;
}

}  // namespace
}  // namespace orvik::vision
