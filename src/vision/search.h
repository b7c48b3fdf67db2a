#pragma once
// Template search: where does a small grey picture appear in a grey screen image?
// Placements are scored by normalised cross-correlation (Pearson correlation of window and
// template, -1..1). Large searches run coarse-to-fine: a pass on images downscaled by the
// pyramid factor proposes candidates, a full-resolution scan around each candidate refines
// them; small or very large templates are searched exhaustively. Near-duplicate hits are
// suppressed. Pure computation: any number of searches may run at once.
#include <string>
#include <vector>

#include "core/box.h"
#include "core/error.h"
#include "core/json.h"
#include "vision/gray.h"

namespace orvik::vision {

inline constexpr const char* kErrEmptyTemplate = "テンプレートが空です";
inline constexpr const char* kErrTemplateTooLarge = "テンプレートが画面より大きいです";
inline constexpr const char* kErrRegionTooSmall = "指定された範囲にテンプレートが収まりません";

using orvik::jsonNumber;

// Where a hit or a recognised word lies: its box and the point an action aims at.
struct Placed {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  int CX = 0;  // X + W/2
  int CY = 0;  // Y + H/2

  // At x, y, w, h, aimed at the middle.
  void place(int x, int y, int w, int h) {
    const Box b = Box::around(x, y, w, h);
    X = b.x, Y = b.y, W = b.w, H = b.h, CX = b.cx, CY = b.cy;
  }
  Box box() const { return Box{X, Y, W, H, CX, CY}; }
};

// One hit. Text search (text_search.h) fills Score with a mean confidence instead.
struct Match : Placed {
  double Score = 0;

  Json toJson() const;  // {"x","y","w","h","cx","cy","score"} in this order
};

// A coarse-pass candidate: a placement in the downscaled image and its score.
struct cand {
  int x = 0;
  int y = 0;
  double score = 0;
};

// Pyramid factor for a template of w x h: the first of 8, 4, 2 with w/f > 5, h/f > 5 and
// (w/f)*(h/f) <= 1200; 1 (exhaustive search) when none qualifies.
int scaleFor(int w, int h);

// The coarse threshold for a search threshold: max(threshold - 0.25, 0.3).
double coarseThreshold(double threshold);

// The coarse pass over the placements [pmin, pmax) (full resolution, exclusive maximum):
// candidate placements at full resolution, best first, at most kCoarseKeep.
//
// A copy of the template whose position is not a multiple of f straddles the downscaled
// image's blocks differently from the downscaled template; for templates with fine detail
// (text, thin lines) its coarse score then drops below the coarse threshold or behind dozens of
// coarse look-alikes, and one exact copy in three was lost on a desktop-like screen. So:
//  1. For every sub-block shift (ox, oy) in [0, f)^2 ("phase"), the template without its first
//     ox columns and oy rows is downscaled and scored on the downscaled image; a coarse
//     placement (X, Y) predicts the placement (X*f - ox, Y*f - oy). Exactly one phase meets a
//     copy block for block, so a copy scores at coarse scale as well as the template allows.
//     Scores of at least coarseThreshold(threshold) are kept, the best kCoarseVerify of them.
//     (A template larger than kPhaseArea pixels at factor f is scanned at 2f, 4f, ...: the
//     cost is image x template / f^2 whatever the number of phases.)
//  2. Each predicted placement is scored at full resolution (one ncc each), and the candidates
//     are ranked by that score: look-alikes at coarse scale no longer crowd out the copy.
//  3. Candidates scoring below the coarse threshold at full resolution are dropped, and so are
//     those within 2f of a better one (its refinement window covers them); the best
//     kCoarseKeep remain.
// Measured on a procedural 1920x1080 desktop (100 textured cuts per size, threshold 0.9):
// exact copies found 30x30 62 % -> 100 %, 48x48 72 % -> 100 %, 120x40 87 % -> 99 %.
std::vector<Point> coarse(const Gray& img, const Gray& tpl, int f, Point pmin, Point pmax,
                          double threshold);
inline constexpr int kCoarseKeep = 60;
// Coarse placements scored at full resolution before the best kCoarseKeep are chosen.
inline constexpr size_t kCoarseVerify = 8192;
// Largest downscaled template the phase pass scans; larger ones are scanned at 2f, 4f, ...
inline constexpr int kPhaseArea = 256;

// The search. A region whose minimum is not strictly smaller than its maximum on both axes
// means the whole image (pass {0,0},{0,0}). max < 1 means 8. Hits best first; an empty list
// when nothing reaches the threshold. Errors: kErrEmptyTemplate, kErrTemplateTooLarge,
// kErrRegionTooSmall (also for any region narrower or lower than the template).
Result<std::vector<Match>> Find(const Gray& img, const Gray& tpl, Point rmin, Point rmax,
                                int max, double threshold);

}  // namespace orvik::vision
