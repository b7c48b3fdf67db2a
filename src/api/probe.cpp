// The probe endpoint (every location layer side by side) and wait-for (a text or template to
// appear or go).
#include <cstdlib>

#include "api/actions.h"
#include "api/server.h"
#include "core/text.h"
#include "vision/text_search.h"

namespace orvik::api {

namespace {

// Whole milliseconds on the steady side of things: duration_cast cuts the fraction off, so a layer
// that took 1.9 ms reports 1 and a very fast one reports 0.
int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// An empty list becomes null, not []; matchList below gives [] for no hits, so callers that want
// null there must choose it themselves.
Json listOrNull(const std::vector<std::string>& v) { return v.empty() ? Json() : Json(v); }

Json matchList(const std::vector<vision::Match>& hits) {
  Json out = Json::array();
  for (const auto& m : hits) out.push_back(m.toJson());
  return out;
}

}  // namespace

// A coordinate of 0 is left out, so a missing x or y does not mean that nothing was found; "found"
// is the member that tells. Note and extra appear only when they were filled.
Json LayerResult::toJson() const {
  Json j = Json::object();
  j["layer"] = Layer;
  j["found"] = Found;
  if (X != 0) j["x"] = X;
  if (Y != 0) j["y"] = Y;
  j["score"] = jsonNumber(Score);
  j["took_ms"] = TookMs;
  if (!Note.empty()) j["note"] = Note;
  if (Extra) j["extra"] = *Extra;
  return j;
}

// Runs the layers one after another, in the order struct, pixel, text, and skips those whose input
// is empty. A layer that fails puts its error text in its note and leaves found false, so one
// broken layer never hides the answers of the others.
task<std::vector<LayerResult>> probeLayers(Remote& r, const std::string& text, const std::string& tpl, bool exact,
                                           double threshold) {
  std::vector<LayerResult> out;
  if (!text.empty()) {
    LayerResult l;
    l.Layer = "struct";
    auto start = Clock::now();
    auto got = co_await r.structure(false, true, 0, kStructLimit);
    if (!got) {
      l.Note = got.err.msg;
    } else {
      Json extra = Json::object();
      extra["elements"] = got->Items.size();
      extra["notes"] = listOrNull(got->Notes);
      extra["sources"] = listOrNull(got->Sources);
      // No threshold here: the probe shows the best candidate, however weak.
      Pick p = pickElement(got->Items, text, exact);
      if (p.found) {
        l.Found = true;
        l.X = p.el.CX();
        l.Y = p.el.CY();
        l.Score = round2(p.score);
        extra["matched"] = p.el.Name;
        extra["role"] = p.el.Role;
        extra["src"] = p.el.Src;
      } else {
        l.Note = "名前の合う部品がありません";
      }
      // Sorted here because matched, role and src are added after sources, which would leave the
      // members out of alphabetical order.
      l.Extra = sortKeys(std::move(extra));
    }
    l.TookMs = msSince(start);
    out.push_back(std::move(l));
  }
  if (!tpl.empty()) {
    LayerResult l;
    l.Layer = "pixel";
    auto start = Clock::now();
    // A low threshold, so that a near miss is shown with its score instead of as nothing.
    auto m = co_await r.match(tpl, 0.01);
    if (!m) {
      l.Note = m.err.msg;
    } else if (!m->hits.empty()) {
      const auto& h = m->hits.front();
      l.X = h.CX;
      l.Y = h.CY;
      l.Score = round2(h.Score);
      // A threshold of 0 or less selects kPixelThreshold. With a threshold of 0.9 and a score of
      // 0.896, the JSON shows the rounded 0.9 while found stays false.
      l.Found = h.Score >= (threshold > 0 ? threshold : kPixelThreshold);  // the unrounded score decides
      if (!l.Found) l.Note = "似ているが閾値に届きません";
    } else {
      l.Note = "どこにも似ていません";
    }
    l.TookMs = msSince(start);
    out.push_back(std::move(l));
  }
  if (!text.empty()) {
    LayerResult l;
    l.Layer = "text";
    auto start = Clock::now();
    auto o = co_await r.ocr();
    if (!o) {
      l.Note = o.err.msg;
    } else {
      Json extra = Json::object();
      // The word count is reported even when the text is not among the words, which tells a screen
      // that gave no words from one that gave others.
      extra["words"] = o->words.size();
      l.Extra = std::move(extra);
      auto hits = vision::FindName(o->words, text, exact);
      if (!hits.empty()) {
        l.Found = true;
        l.X = hits.front().CX;
        l.Y = hits.front().CY;
        l.Score = round2(hits.front().Score);
      } else {
        l.Note = "その文字は読み取れませんでした";
      }
    }
    l.TookMs = msSince(start);
    out.push_back(std::move(l));
  }
  co_return out;
}

// Compares every pair of layers that found the target, so three hits give three pairs, two give
// one, and fewer give an empty array. With struct at (100, 40) and text at (104, 38) the pair has
// dx 4 and dy 2.
Json agreement(const std::vector<LayerResult>& layers) {
  std::vector<const LayerResult*> found;
  for (const auto& l : layers)
    if (l.Found) found.push_back(&l);
  Json out = Json::array();
  for (size_t i = 0; i < found.size(); ++i)
    for (size_t j = i + 1; j < found.size(); ++j) {
      Json p = Json::object();
      p["a"] = found[i]->Layer;
      p["b"] = found[j]->Layer;
      // Widened to 64 bits before subtracting, so that coordinates far apart cannot overflow int.
      p["dx"] = std::llabs(int64_t(found[i]->X) - found[j]->X);
      p["dy"] = std::llabs(int64_t(found[i]->Y) - found[j]->Y);
      out.push_back(std::move(p));
    }
  return out;
}

H probe(Server& srv, Request& req, Response& res) {
  // Set before anything else and owned by the response; sessionRemote below gets only the raw
  // pointer, so the response must keep the clock while the layers run.
  res.timing = std::make_shared<StageClock>();
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  std::string text, tpl;
  bool exact = false;
  double threshold = 0;
  if (auto e = decodeInto(req, [&](Reader& r) {
        r.text("text", text).text("template", tpl).boolean("exact", exact).number("threshold", threshold);
      })) {
    writeError(res, 400, e);
    co_return;
  }
  if (text.empty() && tpl.empty()) {
    writeErr(res, 400, ErrCode::MissingMember, "text か template のどちらかが要ります");
    co_return;
  }
  auto remote = sessionRemote(srv, s, nullptr, res.timing.get());
  writeJSON(res, probeJson(co_await probeLayers(*remote, text, tpl, exact, threshold)));
}

Json probeJson(const std::vector<LayerResult>& layers) {
  Json list = Json::array();
  for (const auto& l : layers) list.push_back(l.toJson());
  Json out = Json::object();
  out["agreement"] = agreement(layers);
  out["layers"] = std::move(list);
  return out;
}

// Each pass looks at the screen once, decides, then waits for a newer frame or the end of a tick.
// A template takes precedence: when one is given, the text is not searched at all.
task<Result<WaitOutcome>> waitForTarget(Remote& r, WaitGoal goal) {
  auto start = Clock::now();
  uint32_t last = 0;
  // Elements are matched by name, so without a text there is nothing to ask the structure layer
  // for.
  bool structOk = goal.elements && !goal.text.empty();
  WaitOutcome out;
  for (;;) {
    if (r.abandoned()) {
      out.abandoned = true;
      co_return out;
    }
    // Results of the pass before must go first, or a target that has since disappeared would still
    // count as visible.
    out.hits.clear();
    out.where.reset();
    if (!goal.tpl.empty()) {
      auto m = co_await r.match(goal.tpl, goal.threshold > 0 ? goal.threshold : kPixelThreshold);
      if (m) {
        out.hits = std::move(m->hits);
        if (!out.hits.empty())
          out.where = WaitWhere{"pixel", out.hits.front().CX, out.hits.front().CY, out.hits.front().Score, ""};
      } else if (!m.err.is(ErrKind::NoFrame)) {  // no frame yet: not visible, keep waiting
        co_return m.err;
      }
    } else {
      if (structOk) {
        auto got = co_await r.structure(false, true, 0, kStructLimit);
        if (!got) {
          if (!goal.recognise) co_return got.err;
          // Stays false for the remaining passes, so the device is not asked again on every tick.
          structOk = false;  // this device gives no elements: the screen's text is all there is
        } else {
          Pick p = pickElement(got->Items, goal.text, goal.exact);
          out.seenElements = std::move(got->Items);
          // Unlike the probe, which shows the best candidate however weak, a wait ends only on a
          // name that scores at least kNameThreshold.
          if (p.found && p.score >= kNameThreshold)
            out.where = WaitWhere{"element", p.el.CX(), p.el.CY(), p.score, p.el.Name};
        }
      }
      // Recognition runs only when the elements did not give the target, so a pass that finds it
      // by name needs no OCR.
      if (!out.where && goal.recognise) {
        auto o = co_await r.ocr();
        if (!o) {
          // A recognition cut short because the caller left also comes back as an error; checking
          // here keeps it from being reported as a real failure.
          if (r.abandoned()) {
            out.abandoned = true;
            co_return out;
          }
          co_return o.err;
        }
        out.hits = vision::FindName(o->words, goal.text, goal.exact);
        out.seenWords = std::move(o->words);
        if (!out.hits.empty())
          out.where = WaitWhere{"text", out.hits.front().CX, out.hits.front().CY, out.hits.front().Score, ""};
      }
    }
    bool visible = out.where.has_value();
    // Met when the target is visible and should appear, or is not visible and should be gone. This
    // comes before the time check, so even a limit of 0 looks at the screen once.
    if (visible != goal.gone) {
      out.met = true;
      out.waitedMs = msSince(start);
      co_return out;
    }
    auto left = goal.limit - (Clock::now() - start);
    if (left < std::chrono::nanoseconds(1)) {
      out.met = false;
      out.waitedMs = msSince(start);
      co_return out;
    }
    // Never waits past the limit: with 100 ms left and a longer tick, the slot is 100 ms.
    auto slot = std::min<Clock::duration>(left, kWaitForTick);
    auto asked = Clock::now();
    auto f = co_await r.waitFrame(last, slot);
    // With last at 7, getting frame 7 again is not newer. A null frame leaves last as it was.
    bool newer = f && f->Seq > last;
    if (f) last = f->Seq;
    // A wait that returns early without a newer frame means the session has ended; keep the
    // rhythm instead of re-checking the same picture as fast as the CPU allows.
    if (!newer && !r.abandoned()) {
      auto spent = Clock::now() - asked;
      // Sleeps only for the rest of the slot: if waitFrame came back after 10 ms of a 250 ms slot,
      // this waits 240 ms more.
      if (spent < slot) co_await sleepFor(slot - spent);
    }
  }
}

task<void> waitFor(Response& res, Remote& r, std::string text, std::string tpl, double threshold, bool gone,
                   Clock::duration limit) {
  WaitGoal goal;
  goal.text = std::move(text);
  goal.tpl = std::move(tpl);
  goal.threshold = threshold;
  goal.gone = gone;
  goal.limit = limit;
  auto got = co_await waitForTarget(r, std::move(goal));
  if (!got) {
    writeError(res, errCode(got.err), got.err, ErrCode::BadRequest);
    co_return;
  }
  // Nobody waits for the answer any more, so the response is left unwritten.
  if (got->abandoned) co_return;
  Json out = Json::object();
  if (got->met) {
    out["count"] = got->hits.size();
    // When the goal was met, found is the opposite of gone: waiting for a target to disappear
    // succeeds with found false and matches null.
    out["found"] = !gone;
    out["matches"] = got->hits.empty() ? Json() : matchList(got->hits);
  } else {
    out["count"] = 0;
    // On a timeout the goal was missed, so found equals gone: a target that should have
    // disappeared was still seen at the last look, and one that should have appeared was not.
    out["found"] = gone;
    out["matches"] = Json::array();
    out["timeout"] = true;
  }
  out["waited_ms"] = got->waitedMs;
  writeJSON(res, out);
}

}  // namespace orvik::api
