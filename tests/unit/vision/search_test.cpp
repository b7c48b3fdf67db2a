// Template search: edge cases and errors, scores equal to the direct formula, OpenCV's
// matchTemplate (TM_CCOEFF_NORMED) as an independent oracle, and the recall of exact copies
// on a desktop-like screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "unit/vision/desktop.h"
#include "vision/search.h"

#if ORVIK_HAVE_OPENCV
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#pragma GCC diagnostic pop
#endif

namespace orvik::vision {
namespace {

using orvik::testing::cut;
using orvik::testing::desktopImage;
using orvik::testing::texturedCuts;

const Gray& screen() {
  static const Gray g = desktopImage();
  return g;
}

// A small image with a distinctive textured patch stamped at the given places.
Gray stamped(int w, int h, const Gray& patch, const std::vector<Point>& at) {
  Gray g(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) g.at(x, y) = uint8_t(100 + ((x / 9 + y / 7) % 3) * 10);
  for (Point p : at)
    for (int y = 0; y < patch.H; ++y)
      for (int x = 0; x < patch.W; ++x) g.at(p.X + x, p.Y + y) = patch.at(x, y);
  return g;
}

Gray patch(int w, int h, int seed = 1) {
  Gray t(w, h);
  orvik::testing::Rng rng(seed);
  for (auto& v : t.Pix) v = uint8_t(rng.range(0, 255));
  return t;
}

bool hasHit(const std::vector<Match>& hits, Point p) {
  return std::any_of(hits.begin(), hits.end(), [&](const Match& m) { return m.X == p.X && m.Y == p.Y; });
}

TEST(Search, ScaleForPicksTheFirstFittingFactor) {
  struct Case {
    int w, h, f;
  };
  const Case cases[] = {
      {48, 48, 8},   {30, 30, 4},  {10, 10, 1},  {300, 300, 1}, {120, 40, 4}, {11, 200, 1},
      {12, 12, 2},   {24, 24, 4},  {47, 47, 4},  {277, 277, 8}, {280, 280, 1}, {70, 40, 4},
  };
  for (const Case& c : cases) EXPECT_EQ(scaleFor(c.w, c.h), c.f) << c.w << "x" << c.h;
}

TEST(Search, CoarseThresholdHasAFloor) {
  EXPECT_DOUBLE_EQ(coarseThreshold(0.9), 0.65);
  EXPECT_DOUBLE_EQ(coarseThreshold(0.5), 0.3);
  EXPECT_DOUBLE_EQ(coarseThreshold(0.1), 0.3);
}

TEST(Search, Errors) {
  Gray img = patch(50, 40);
  struct Case {
    const char* name;
    Gray tpl;
    Point rmin, rmax;
    const char* err;
  };
  const Case cases[] = {
      {"zero width", Gray(0, 5), {}, {}, kErrEmptyTemplate},
      {"zero height", Gray(5, 0), {}, {}, kErrEmptyTemplate},
      {"wider than the image", patch(51, 10), {}, {}, kErrTemplateTooLarge},
      {"taller than the image", patch(10, 41), {}, {}, kErrTemplateTooLarge},
      {"region outside the image", patch(10, 10), {60, 50}, {90, 80}, kErrRegionTooSmall},
      {"region one pixel narrower", patch(10, 10), {5, 5}, {14, 30}, kErrRegionTooSmall},
      {"region one pixel lower", patch(10, 10), {5, 5}, {30, 14}, kErrRegionTooSmall},
      // Ordering the corners of a region two or more pixels too small would search outside it.
      {"region two pixels narrower", patch(10, 10), {5, 5}, {13, 30}, kErrRegionTooSmall},
      {"region much narrower", patch(10, 10), {20, 5}, {23, 30}, kErrRegionTooSmall},
      {"region clipped too small", patch(10, 10), {45, 0}, {80, 40}, kErrRegionTooSmall},
  };
  for (const Case& c : cases) {
    auto r = Find(img, c.tpl, c.rmin, c.rmax, 8, 0.5);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.err.msg, c.err) << c.name;
  }
}

TEST(Search, EdgeCases) {
  const Gray t = patch(10, 10, 7);
  // max <= 0 gives at most 8 hits: 12 copies far apart.
  std::vector<Point> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({5 + (i % 4) * 30, 5 + (i / 4) * 30});
  const Gray many = stamped(130, 100, t, twelve);
  for (int max : {0, -3}) {
    auto r = Find(many, t, {}, {}, max, 0.9);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 8u) << "max " << max;
  }
  auto all = Find(many, t, {}, {}, 20, 0.9);
  EXPECT_EQ(all->size(), 12u);

  // A uniform template finds nothing, nor does any template over a uniform area.
  Gray flat(10, 10);
  flat.Pix.assign(100, 90);
  EXPECT_TRUE(Find(many, flat, {}, {}, 8, 0.1)->empty());
  Gray blank(60, 60);
  blank.Pix.assign(3600, 40);
  EXPECT_TRUE(Find(blank, t, {}, {}, 8, 0.1)->empty());

  // A template as large as the image: one placement, score 1.
  auto whole = Find(t, t, {}, {}, 8, 0.9);
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_NEAR((*whole)[0].Score, 1.0, 1e-12);

  // A threshold above 1 yields nothing.
  EXPECT_TRUE(Find(many, t, {}, {}, 8, 1.01)->empty());

  // Regions: only placements that keep the template inside; a region reaching past the
  // image is clipped; a reversed (empty) region means the whole image.
  auto inRegion = Find(many, t, {30, 30}, {70, 70}, 20, 0.9);
  ASSERT_EQ(inRegion->size(), 1u);
  EXPECT_EQ((*inRegion)[0].X, 35);
  EXPECT_EQ((*inRegion)[0].Y, 35);
  auto exactFit = Find(many, t, {35, 35}, {45, 45}, 20, 0.9);
  ASSERT_EQ(exactFit->size(), 1u);
  auto clipped = Find(many, t, {90, 60}, {500, 500}, 20, 0.9);
  ASSERT_EQ(clipped->size(), 1u);  // only the copy at (95, 65) lies inside
  EXPECT_EQ((*clipped)[0].X, 95);
  EXPECT_EQ((*clipped)[0].Y, 65);
  auto reversed = Find(many, t, {70, 70}, {30, 30}, 20, 0.9);
  EXPECT_EQ(reversed->size(), 12u);
}

TEST(Search, SuppressionKeepsTheBetterOfNearHits) {
  const Gray t = patch(12, 12, 3);
  Gray dim = t;
  for (size_t i = 0; i < dim.Pix.size(); ++i) dim.Pix[i] = uint8_t(std::min(255, dim.Pix[i] + int(i % 5) * 9));
  // Two copies 5 pixels apart (less than half the width on both axes): one hit, the exact one.
  Gray near = stamped(80, 60, dim, {{20, 20}});
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x) near.at(25 + x, 23 + y) = t.at(x, y);
  auto r = Find(near, t, {}, {}, 8, 0.5);
  ASSERT_TRUE(r.ok());
  ASSERT_GE(r->size(), 1u);
  EXPECT_EQ((*r)[0].X, 25);
  EXPECT_EQ((*r)[0].Y, 23);
  for (size_t i = 1; i < r->size(); ++i) {
    EXPECT_FALSE(std::abs((*r)[i].X - 25) < 6 && std::abs((*r)[i].Y - 23) < 6);
  }
  // Far apart on one axis only: both kept.
  Gray apart = stamped(80, 60, t, {{10, 10}, {40, 13}});
  auto both = Find(apart, t, {}, {}, 8, 0.9);
  EXPECT_EQ(both->size(), 2u);
  // Hits carry the template's size and centre.
  const Match& m = (*both)[0];
  EXPECT_EQ(m.W, 12);
  EXPECT_EQ(m.H, 12);
  EXPECT_EQ(m.CX, m.X + 6);
  EXPECT_EQ(m.CY, m.Y + 6);
}

TEST(Search, MatchJsonInDeclaredOrder) {
  Match m{3, 4, 10, 11, 8, 9, 0.5};
  EXPECT_EQ(dumpCompact(m.toJson()), R"({"x":3,"y":4,"w":10,"h":11,"cx":8,"cy":9,"score":0.5})");
  m.Score = 1;  // whole scores print without a fraction, as the service's peers print them
  EXPECT_EQ(dumpCompact(m.toJson()), R"({"x":3,"y":4,"w":10,"h":11,"cx":8,"cy":9,"score":1})");
}

// Every placement of a 3x3 template (suppression keeps all of them then) scored exactly as the
// direct formula scores it.
TEST(Search, ExhaustiveScoresEqualTheDirectFormulaEverywhere) {
  const Gray img = cut(screen(), 200, 150, 90, 70);
  const Point at = texturedCuts(img, 3, 3, 1, 4)[0];
  const Gray t = cut(img, at.X, at.Y, 3, 3);
  auto r = Find(img, t, {}, {}, 1 << 20, -2);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), size_t(88 * 68));
  integral ii = newIntegral(img);
  Stat st = statOf(t);
  for (const Match& m : *r) {
    ASSERT_EQ(m.Score, ncc(img, ii, t, m.X, m.Y, st.mean, st.var)) << m.X << "," << m.Y;
  }
}

// Hits of every path (exhaustive direct, exhaustive FFT, coarse-to-fine) carry the direct
// formula's score, and the best hit is the copy.
TEST(Search, HitScoresEqualTheDirectFormula) {
  const Gray& g = screen();
  integral ii = newIntegral(g);
  // 277x277: factor 8 with 77k pixels (32-bit partial sums flushed per row chunk) and a phase
  // pass at factor 32.
  for (auto [w, h] : {std::pair{10, 10}, {30, 30}, {48, 48}, {120, 40}, {300, 300}, {277, 277}, {11, 90}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    for (Point p : texturedCuts(g, w, h, 2, 11 + w)) {
      Gray t = cut(g, p.X, p.Y, w, h);
      Stat st = statOf(t);
      auto r = Find(g, t, {}, {}, 8, 0.8);
      ASSERT_TRUE(r.ok());
      ASSERT_FALSE(r->empty());
      EXPECT_NEAR((*r)[0].Score, 1.0, 1e-9);
      for (const Match& m : *r) {
        EXPECT_NEAR(m.Score, ncc(g, ii, t, m.X, m.Y, st.mean, st.var), 1e-9);
        EXPECT_GE(m.Score, 0.8);
      }
      for (size_t i = 1; i < r->size(); ++i) EXPECT_GE((*r)[i - 1].Score, (*r)[i].Score);
    }
  }
}

// The measured reason for the phase-aligned coarse pass: exact copies of textured cuts must be
// found. A copy counts as found when a hit lies on it, when a hit is a pixel-identical copy
// elsewhere, or when `max` hits at least as good as a copy (score 1) were returned.
TEST(Search, RecallOfExactCopiesOnADesktop) {
  const Gray& g = screen();
  for (auto [w, h] : {std::pair{30, 30}, {48, 48}, {120, 40}}) {
    int found = 0;
    const auto cuts = texturedCuts(g, w, h, 100, 42 + w * 7 + h);
    for (Point p : cuts) {
      Gray t = cut(g, p.X, p.Y, w, h);
      auto r = Find(g, t, {}, {}, 8, 0.9);
      ASSERT_TRUE(r.ok());
      bool ok = hasHit(*r, p);
      for (const Match& m : *r) ok = ok || cut(g, m.X, m.Y, w, h).Pix == t.Pix;
      ok = ok || (r->size() == 8 && r->back().Score >= 1 - 1e-9);
      found += ok;
    }
    EXPECT_GE(found, 99) << w << "x" << h << ": " << found << " of 100 copies found";
  }
}

#if ORVIK_HAVE_OPENCV
cv::Mat resultOf(const Gray& img, const Gray& t) {
  cv::Mat im(img.H, img.W, CV_8U, const_cast<uint8_t*>(img.Pix.data()));
  cv::Mat tm(t.H, t.W, CV_8U, const_cast<uint8_t*>(t.Pix.data()));
  cv::Mat r;
  cv::matchTemplate(im, tm, r, cv::TM_CCOEFF_NORMED);
  return r;
}

// OpenCV computes in 32-bit floats: its scores are within about 1e-4 of the exact ones on
// textured windows and 2e-3 on nearly flat ones, so that is the tolerance of this oracle
// (exactness itself is checked against the direct formula above).
TEST(SearchOracle, EveryPlacementAgreesWithOpenCV) {
  cv::setNumThreads(1);
  const Gray img = cut(screen(), 600, 300, 120, 90);
  const Point at = texturedCuts(img, 3, 3, 1, 9)[0];
  const Gray t = cut(img, at.X, at.Y, 3, 3);
  auto r = Find(img, t, {}, {}, 1 << 20, -2);
  ASSERT_TRUE(r.ok());
  cv::Mat ref = resultOf(img, t);
  ASSERT_EQ(r->size(), size_t(ref.rows * ref.cols));
  integral ii = newIntegral(img);
  for (const Match& m : *r) {
    const auto s = ii.at(m.X, m.Y, 3, 3);
    const double var = (double(s.q) - double(s.s) * double(s.s) / 9) / 9;
    if (var < 4) continue;  // OpenCV's own rounding dominates on near-flat windows
    ASSERT_NEAR(m.Score, ref.at<float>(m.Y, m.X), 2e-3) << m.X << "," << m.Y;
  }
}

TEST(SearchOracle, SameBestPlacementAsOpenCV) {
  cv::setNumThreads(1);
  const Gray& g = screen();
  for (auto [w, h] : {std::pair{10, 10}, {30, 30}, {48, 48}, {120, 40}, {300, 300}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    int compared = 0;
    for (Point p : texturedCuts(g, w, h, 4, 77 + w)) {
      Gray t = cut(g, p.X, p.Y, w, h);
      cv::Mat ref = resultOf(g, t);
      double mn, mx;
      cv::Point lo, hi;
      cv::minMaxLoc(ref, &mn, &mx, &lo, &hi);
      // Compare only where OpenCV's best is unambiguous (its runner-up is clearly lower).
      cv::Mat masked = ref.clone();
      cv::rectangle(masked, cv::Rect(hi.x - 2, hi.y - 2, 5, 5), cv::Scalar(-2), cv::FILLED);
      double mn2, second;
      cv::minMaxLoc(masked, &mn2, &second);
      if (mx - second < 1e-3) continue;
      auto r = Find(g, t, {}, {}, 8, 0.5);
      ASSERT_TRUE(r.ok());
      ASSERT_FALSE(r->empty());
      EXPECT_EQ((*r)[0].X, hi.x);
      EXPECT_EQ((*r)[0].Y, hi.y);
      EXPECT_NEAR((*r)[0].Score, mx, 1e-3);
      // And the scores of all hits agree with OpenCV's at those placements.
      for (const Match& m : *r) EXPECT_NEAR(m.Score, ref.at<float>(m.Y, m.X), 1e-3);
      ++compared;
    }
    EXPECT_GE(compared, 1);
  }
}
#endif

}  // namespace
}  // namespace orvik::vision
