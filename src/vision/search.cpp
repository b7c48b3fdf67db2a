#include "vision/search.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vision/kernels.h"

namespace orvik::vision {

namespace {

struct Rect {  // half-open
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Rect intersect(Rect a, Rect b) {
  Rect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
  if (r.empty()) return Rect{};
  return r;
}

// Scores the placements of rect (which must keep the template inside the image), row by row and
// left to right, and calls visit(x, y, score) for each placement whose score is at least
// `floor`. Scores are exactly those of ncc(): window sums come from sliding column sums and dot
// products are exact integers (direct, or FFT when that is cheaper and allowed). The floor only
// skips the square root and division where a cheap exact test already shows the score is lower.
template <class Visit>
void scoreRect(const Gray& img, const Gray& tpl, const detail::TemplateRows& tr, const Stat& st,
               Rect rc, const double& floorRef, bool allowFFT, Visit&& visit) {
  if (rc.empty()) return;
  const int w = tpl.W, h = tpl.H;
  const int ow = rc.x1 - rc.x0, oh = rc.y1 - rc.y0;
  const int aw = ow + w - 1;
  const int64_t n = int64_t(w) * h;

  std::vector<int64_t> colS(static_cast<size_t>(aw), 0), colQ(static_cast<size_t>(aw), 0);
  for (int i = 0; i < h; ++i) {
    const uint8_t* r = img.row(rc.y0 + i) + rc.x0;
    for (int c = 0; c < aw; ++c) {
      colS[c] += r[c];
      colQ[c] += int64_t(r[c]) * r[c];
    }
  }

  int64_t tS = 0, tQ = 0;
  for (uint8_t v : tpl.Pix) tS += v, tQ += int64_t(v) * v;
  const bool useFFT = allowFFT && detail::fftCost(aw, oh + h - 1, w) <
                                      detail::directCost(double(ow) * oh, double(n));
  detail::Dots fdots;
  if (useFFT) detail::corrFFT(img, tpl, rc.x0, rc.y0, rc.x1, rc.y1, fdots);
  std::vector<int64_t> dots(static_cast<size_t>(ow));
  std::vector<int64_t> ws(static_cast<size_t>(ow)), wq(static_cast<size_t>(ow));

  // Prefilter without division or square root, from exact integers scaled by n:
  //   score = (n*dot - T*s) / sqrt((n*q - s*s) * (n*Q - T*T)), T and Q the template's sums.
  // A placement is skipped only when its exact score is below floor * (1 - 5e-10), far beyond
  // the formula's rounding; nearly flat windows (variance term up to 1), where the formula's
  // own rounding grows, are always scored by the formula itself.
  // The floor may rise while we scan (the visitor may raise it): read it once per row.
  double floor = floorRef;
  const double tn = double(__int128(n) * tQ - __int128(tS) * tS);
  // n*dot, n*q and s*s stay below n*n*65025; below 2^52 they are exact in doubles.
  const bool exactInDoubles = n < 260000;
  const double nd = double(n), tSd = double(tS);
  std::vector<uint8_t> pass(static_cast<size_t>(ow));

  for (int y = rc.y0; y < rc.y1; ++y) {
    floor = floorRef;
    const bool prefilter = floor > 0;
    const double floor2 = floor * floor * (1 - 1e-9);
    if (y > rc.y0) {
      const uint8_t* out = img.row(y - 1) + rc.x0;
      const uint8_t* in = img.row(y + h - 1) + rc.x0;
      for (int c = 0; c < aw; ++c) {
        colS[c] += int64_t(in[c]) - out[c];
        colQ[c] += int64_t(in[c]) * in[c] - int64_t(out[c]) * out[c];
      }
    }
    int64_t s = 0, q = 0;
    for (int c = 0; c < w; ++c) s += colS[c], q += colQ[c];
    for (int k = 0; k < ow; ++k) {
      if (k > 0) {
        s += colS[k + w - 1] - colS[k - 1];
        q += colQ[k + w - 1] - colQ[k - 1];
      }
      ws[k] = s;
      wq[k] = q;
    }
    if (useFFT) {
      const int64_t* fd = fdots.get() + size_t(y - rc.y0) * ow;
      for (int k = 0; k < ow; ++k) dots[k] = fd[k] + 128 * (ws[k] + tS) - n * 16384;
    } else {
      detail::dotRow(img, tr, rc.x0, y, ow, dots.data());
    }
    if (prefilter && exactInDoubles) {
      // Every quantity is an integer below 2^52 here, so doubles hold them exactly and the
      // loop vectorises.
      detail::prefilterRow(ws.data(), wq.data(), dots.data(), ow, nd, tSd, tn, floor2, pass.data());
      for (int k = 0; k < ow; ++k) {
        if (k + 8 <= ow) {  // most placements fail: skip them eight at a time
          uint64_t eight;
          std::memcpy(&eight, pass.data() + k, 8);
          if (eight == 0) {
            k += 7;
            continue;
          }
        }
        if (!pass[k]) continue;
        const double sc = nccOf(ws[k], wq[k], dots[k], n, st.mean, st.var);
        if (sc >= floor) visit(rc.x0 + k, y, sc);
      }
      continue;
    }
    for (int k = 0; k < ow; ++k) {
      if (prefilter) {
        const __int128 vn = __int128(n) * wq[k] - __int128(ws[k]) * ws[k];
        if (vn <= 0) continue;  // a flat window scores 0
        if (vn > n) {
          const __int128 num = __int128(n) * dots[k] - __int128(tS) * ws[k];
          if (num <= 0) continue;
          const double dn = double(num);
          if (dn * dn < floor2 * double(vn) * tn) continue;
        }
      }
      double sc = nccOf(ws[k], wq[k], dots[k], n, st.mean, st.var);
      if (sc >= floor) visit(rc.x0 + k, y, sc);
    }
  }
}

void sortByScore(std::vector<Match>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Match& a, const Match& b) { return a.Score > b.Score; });
}

}  // namespace

Json Match::toJson() const {
  Json j = Json::object();
  putBox(j, box());
  j["score"] = jsonNumber(Score);
  return j;
}

int scaleFor(int w, int h) {
  for (int f : {8, 4, 2}) {
    int a = w / f, b = h / f;
    if (a > 5 && b > 5 && a * b <= 1200) return f;
  }
  return 1;
}

double coarseThreshold(double threshold) { return std::max(threshold - 0.25, 0.3); }

std::vector<Point> coarse(const Gray& img, const Gray& tpl, int factor, Point pmin, Point pmax,
                          double threshold) {
  // The phase pass costs (image pixels) x (template pixels) / f^2 whatever the phases, so a
  // template that stays large at the search's factor is scanned at 2x, 4x... that factor: with
  // exact alignment a copy still scores as well, and the full-resolution verification does the
  // discriminating.
  int f = factor;
  while ((tpl.W / f) * (tpl.H / f) > kPhaseArea && tpl.W / (2 * f) >= 4 && tpl.H / (2 * f) >= 4) {
    f *= 2;
  }
  const Gray di = img.down(f);
  const double ct = coarseThreshold(threshold);
  const size_t keep = kCoarseVerify;
  auto better = [](const cand& a, const cand& b) { return a.score > b.score; };

  // 1. Every phase of the template against the downscaled image. The floor starts at the
  //    coarse threshold and rises to the keep-th best score once that many are held, so the
  //    list stays bounded however flat the template is.
  std::vector<cand> cs;
  double floorNow = ct;
  auto shrink = [&] {
    std::nth_element(cs.begin(), cs.begin() + (keep - 1), cs.end(), better);
    cs.resize(keep);
    floorNow = std::max(ct, cs[keep - 1].score);
  };
  for (int oy = 0; oy < f; ++oy) {
    for (int ox = 0; ox < f; ++ox) {
      Gray sub(tpl.W - ox, tpl.H - oy);
      for (int r = 0; r < sub.H; ++r) {
        std::copy(tpl.row(r + oy) + ox, tpl.row(r + oy) + tpl.W, sub.Pix.begin() + size_t(r) * sub.W);
      }
      const Gray dt = sub.down(f);
      if (dt.W > di.W || dt.H > di.H) continue;
      const Stat st = statOf(dt);
      const detail::TemplateRows tr(dt);
      // The coarse placement X predicts the placement X*f - ox, which must lie in [pmin, pmax):
      // X in [ceil((pmin+ox)/f), floor((pmax-1+ox)/f)], and the coarse window must fit.
      Rect rc{(pmin.X + ox + f - 1) / f, (pmin.Y + oy + f - 1) / f,
              std::min((pmax.X - 1 + ox) / f, di.W - dt.W) + 1,
              std::min((pmax.Y - 1 + oy) / f, di.H - dt.H) + 1};
      scoreRect(di, dt, tr, st, rc, floorNow, false, [&](int x, int y, double sc) {
        cs.push_back({x * f - ox, y * f - oy, sc});
        if (cs.size() >= 4 * keep) shrink();
      });
    }
  }
  if (cs.size() > keep) shrink();

  // 2. Score each predicted placement at full resolution; rank by that score (ties: top to
  //    bottom, left to right, for a repeatable order).
  const int64_t n = int64_t(tpl.W) * tpl.H;
  const Stat st = statOf(tpl);
  for (cand& c : cs) {
    int64_t s, q, dot;
    detail::window(img, tpl, c.x, c.y, s, q, dot);
    c.score = nccOf(s, q, dot, n, st.mean, st.var);
  }
  std::sort(cs.begin(), cs.end(), [](const cand& a, const cand& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });

  // 3. Keep candidates scoring at least the coarse threshold at full resolution; drop those
  //    within 2f of a better one: its refinement window (2f on each side)
  //    already contains them (f being the search's factor). Keep the best kCoarseKeep.
  std::vector<Point> out;
  const int r = 2 * factor;
  for (const cand& c : cs) {
    // Hopeless at full resolution: a copy's own phase predicts it exactly, so nothing near
    // this one is left to find that a better candidate does not cover. Refining it would cost
    // (4f+1)^2 full scores for nothing.
    if (c.score < ct) break;
    bool near = false;
    for (const Point& k : out) {
      if (std::abs(k.X - c.x) <= r && std::abs(k.Y - c.y) <= r) {
        near = true;
        break;
      }
    }
    if (near) continue;
    out.push_back({c.x, c.y});
    if (int(out.size()) == kCoarseKeep) break;
  }
  return out;
}

Result<std::vector<Match>> Find(const Gray& img, const Gray& tpl, Point rmin, Point rmax, int max,
                                double threshold) {
  if (max < 1) max = 8;
  const int w = tpl.W, h = tpl.H;
  if (w <= 0 || h <= 0) return Error(ErrCode::BadImage, kErrEmptyTemplate);
  if (img.W < w || img.H < h) return Error(ErrCode::TemplateTooLarge, kErrTemplateTooLarge);
  Rect P{0, 0, img.W - w + 1, img.H - h + 1};
  if (rmin.X < rmax.X && rmin.Y < rmax.Y) {
    Rect R = intersect(Rect{rmin.X, rmin.Y, rmax.X, rmax.Y}, Rect{0, 0, img.W, img.H});
    // A region narrower or lower than the template cannot hold it. (Ordering the corners of a
    // too-small region would search placements outside it, on the other side.)
    if (R.x1 - R.x0 < w || R.y1 - R.y0 < h) return Error(ErrCode::TemplateTooLarge, kErrRegionTooSmall);
    P = intersect(P, Rect{R.x0, R.y0, R.x1 - w + 1, R.y1 - h + 1});
    if (P.empty()) return Error(ErrCode::TemplateTooLarge, kErrRegionTooSmall);
  }

  const Stat st = statOf(tpl);
  const detail::TemplateRows tr(tpl);
  std::vector<Match> raw;
  const int f = scaleFor(w, h);
  if (f > 1) {
    auto cands = coarse(img, tpl, f, {P.x0, P.y0}, {P.x1, P.y1}, threshold);
    for (const Point& c : cands) {
      Rect win = intersect(Rect{c.X - 2 * f, c.Y - 2 * f, c.X + 2 * f + 1, c.Y + 2 * f + 1}, P);
      double best = -2;
      Point bp{};
      bool found = false;
      // Placements below the threshold can never be reported, so only those at or above it
      // compete; the first maximum in scan order wins ties.
      scoreRect(img, tpl, tr, st, win, threshold, false, [&](int x, int y, double s) {
        if (s > best) {
          best = s;
          bp = {x, y};
          found = true;
        }
      });
      if (found && best >= threshold) raw.push_back(Match{bp.X, bp.Y, 0, 0, 0, 0, best});
    }
  } else {
    scoreRect(img, tpl, tr, st, P, threshold, true,
              [&](int x, int y, double s) { raw.push_back(Match{x, y, 0, 0, 0, 0, s}); });
  }

  sortByScore(raw);
  std::vector<Match> kept;
  const int rx = std::max(1, w / 2), ry = std::max(1, h / 2);
  for (const Match& m : raw) {
    bool dup = false;
    for (const Match& k : kept) {
      if (std::abs(k.X - m.X) < rx && std::abs(k.Y - m.Y) < ry) {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    Match o = m;
    o.place(o.X, o.Y, w, h);
    kept.push_back(o);
    if (int(kept.size()) >= max) break;
  }
  return kept;
}

}  // namespace orvik::vision
