// Template search against OpenCV's matchTemplate (TM_CCOEFF_NORMED, one thread) on the same
// procedural 1920x1080 desktop-like grey image, for templates of 10x10, 30x30, 48x48, 120x40
// and 300x300 cut from it. Prints medians of thread CPU time, the ratio, and whether both put
// the best placement at the same spot. Then the recall of exact copies: the coarse pass as
// first designed (one downscaled template) against the phase-aligned one the program uses.
//
//   bench_vision [runs-per-size=7] [recall-cuts=100]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "unit/vision/desktop.h"
#include "vision/search.h"

#if ORVIK_HAVE_OPENCV
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#pragma GCC diagnostic pop
#endif

using namespace orvik;
using namespace orvik::vision;

namespace {

// CPU time of the calling thread leaves out the time it is not scheduled, but also any work done
// on other threads. That is why OpenCV is held to one thread in main.
double cpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The search as first designed: one downscaled template scored on the downscaled image,
// candidates at or above max(threshold - 0.25, 0.3), best 60, refined within 2f.
std::vector<Match> findOriginal(const Gray& img, const Gray& tpl, double threshold) {
  const int w = tpl.W, h = tpl.H, f = scaleFor(w, h);
  const Gray di = img.down(f), dt = tpl.down(f);
  const integral dii = newIntegral(di), ii = newIntegral(img);
  const Stat ds = statOf(dt), st = statOf(tpl);
  const double ct = coarseThreshold(threshold);
  std::vector<cand> cs;
  // Both limits are needed: the placement times f must fit the full image, and the small template
  // must fit the small image. With width 1920, template width 30 and f = 2 the first limit is 1890
  // / 2 = 945.
  for (int y = 0; y <= std::min((img.H - h) / f, di.H - dt.H); ++y)
    for (int x = 0; x <= std::min((img.W - w) / f, di.W - dt.W); ++x) {
      double s = ncc(di, dii, dt, x, y, ds.mean, ds.var);
      if (s >= ct) cs.push_back({x, y, s});
    }
  // The stable sort leaves equal scores in scan order, so the cut to 60 picks the same candidates
  // on each run.
  std::stable_sort(cs.begin(), cs.end(), [](const cand& a, const cand& b) { return a.score > b.score; });
  if (cs.size() > 60) cs.resize(60);
  std::vector<Match> raw;
  for (const cand& c : cs) {
    // Below the range -1 to 1 of a normalised correlation, so the first placement scored replaces
    // it.
    double best = -2;
    Point bp{};
    // The coarse position is exact to about f pixels, so the full-size template is tried around
    // it: for f = 4 that is 17 x 17 = 289 placements, less those outside the image.
    for (int dy = -2 * f; dy <= 2 * f; ++dy)
      for (int dx = -2 * f; dx <= 2 * f; ++dx) {
        int x = c.x * f + dx, y = c.y * f + dy;
        if (x < 0 || y < 0 || x > img.W - w || y > img.H - h) continue;
        double s = ncc(img, ii, tpl, x, y, st.mean, st.var);
        if (s > best) best = s, bp = {x, y};
      }
    if (best >= threshold) raw.push_back({bp.X, bp.Y, w, h, 0, 0, best});
  }
  std::stable_sort(raw.begin(), raw.end(), [](const Match& a, const Match& b) { return a.Score > b.Score; });
  std::vector<Match> kept;
  for (const Match& m : raw) {
    bool dup = false;
    // Two hits count as one when they are less than half a template apart on both axes: for 30x30,
    // under 15 pixels each way. The list is sorted, so the better one was kept first.
    for (const Match& k : kept) dup = dup || (std::abs(k.X - m.X) < std::max(1, w / 2) && std::abs(k.Y - m.Y) < std::max(1, h / 2));
    if (!dup) kept.push_back(m);
    // The same limit of 8 that main passes to Find; foundCopy relies on it to recognise a full
    // list.
    if (kept.size() == 8) break;
  }
  return kept;
}

// Accepts the cut's own place or another place with identical pixels, since a desktop repeats its
// pictures. A full list whose last and lowest score is still 1 also counts: perfect matches then
// used up the places. This needs hits sorted by falling score.
bool foundCopy(const Gray& g, const Gray& t, Point p, const std::vector<Match>& hits) {
  for (const Match& m : hits) {
    if (m.X == p.X && m.Y == p.Y) return true;
    if (testing::cut(g, m.X, m.Y, t.W, t.H).Pix == t.Pix) return true;
  }
  return hits.size() == 8 && hits.back().Score >= 1 - 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one run, because median needs a value. A recall count of 0 leaves out the second
  // table.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int recallCuts = argc > 2 ? std::max(0, std::atoi(argv[2])) : 100;
  const Gray g = testing::desktopImage();
  std::printf("Template search, 1920x1080 desktop-like grey image, threshold 0.9, max 8,\n"
              "median thread CPU time of %d searches (different textured cuts) per size\n\n",
              runs);
  std::printf("| template | path | orvik ms | OpenCV ms | OpenCV / orvik | same best |\n");
  std::printf("|---|---|---:|---:|---:|---|\n");
  const std::pair<int, int> sizes[] = {{10, 10}, {30, 30}, {48, 48}, {120, 40}, {300, 300}};
#if ORVIK_HAVE_OPENCV
  cv::setNumThreads(1);
  // The Mat wraps g's pixels without copying them, so g must outlive it. The cast is there because
  // the constructor takes a non-const pointer; the search just reads.
  cv::Mat img(g.H, g.W, CV_8U, const_cast<uint8_t*>(g.Pix.data()));
#endif
  for (auto [w, h] : sizes) {
    const int f = scaleFor(w, h);
    std::vector<double> ours, theirs;
    int same = 0, compared = 0;
    for (Point p : testing::texturedCuts(g, w, h, runs, 1000 + w * 3 + h)) {
      const Gray t = testing::cut(g, p.X, p.Y, w, h);
      double a = cpuMs();
      auto r = Find(g, t, {}, {}, 8, 0.9);
      ours.push_back(cpuMs() - a);
#if ORVIK_HAVE_OPENCV
      cv::Mat tm(h, w, CV_8U, const_cast<uint8_t*>(t.Pix.data()));
      cv::Mat res;
      double mn, mx;
      cv::Point lo, hi;
      // minMaxLoc belongs in the time: matchTemplate yields a map of scores, whereas Find already
      // returns the places.
      a = cpuMs();
      cv::matchTemplate(img, tm, res, cv::TM_CCOEFF_NORMED);
      cv::minMaxLoc(res, &mn, &mx, &lo, &hi);
      theirs.push_back(cpuMs() - a);
      ++compared;
      // Equal best: the same placement, or an equally scored one (a repeated picture).
      if (r.ok() && !r->empty() &&
          (((*r)[0].X == hi.x && (*r)[0].Y == hi.y) || std::abs((*r)[0].Score - mx) < 1e-4)) {
        ++same;
      }
#endif
    }
    const char* path = f == 1 ? "exhaustive" : (f == 8 ? "coarse f=8" : (f == 4 ? "coarse f=4" : "coarse f=2"));
    // Empty when built without OpenCV; the row then shows our own time alone.
    if (theirs.empty()) {
      std::printf("| %dx%d | %s | %.1f | - | - | - |\n", w, h, path, median(ours));
    } else {
      // A ratio above 1 means that orvik is faster: 12 ms against 3 ms prints 4.0x.
      std::printf("| %dx%d | %s | %.1f | %.1f | %.1fx | %d/%d |\n", w, h, path, median(ours),
                  median(theirs), median(theirs) / median(ours), same, compared);
    }
    std::fflush(stdout);
  }

  if (recallCuts > 0) {
    std::printf("\nExact copies found (%d textured cuts per size, threshold 0.9)\n\n", recallCuts);
    std::printf("| template | coarse pass as first designed | phase-aligned (program) |\n|---|---:|---:|\n");
    for (auto [w, h] : {std::pair{30, 30}, {48, 48}, {120, 40}}) {
      int orig = 0, now = 0;
      for (Point p : testing::texturedCuts(g, w, h, recallCuts, 42 + w * 7 + h)) {
        const Gray t = testing::cut(g, p.X, p.Y, w, h);
        // Both searches get the same cut and threshold, and a bool adds 0 or 1, so the two columns
        // differ by the search alone.
        orig += foundCopy(g, t, p, findOriginal(g, t, 0.9));
        auto r = Find(g, t, {}, {}, 8, 0.9);
        now += r.ok() && foundCopy(g, t, p, *r);
      }
      std::printf("| %dx%d | %d/%d | %d/%d |\n", w, h, orig, recallCuts, now, recallCuts);
      std::fflush(stdout);
    }
  }
  return 0;
}
