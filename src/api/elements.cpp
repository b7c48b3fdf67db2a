// The element endpoint and target location: structure (by name) → pixels (by template) →
// recognised text, the first layer that finds the target wins.
#include <algorithm>
#include <climits>

#include "api/actions.h"
#include "api/server.h"
#include "core/text.h"
#include "vision/text_search.h"

namespace orvik::api {

namespace {

// The separator goes only between parts, so an empty list gives an empty string and a single part
// stands alone.
std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Presents a live session as the Remote that locate works on, timing the slower calls by stage. It
// shares ownership of the session and the abandon signal but holds the server by reference, so the
// server must outlive it.
class SessionRemote final : public Remote {
 public:
  SessionRemote(const Server& srv, std::shared_ptr<viewer::Session> s, std::shared_ptr<OnceSignal> abandon)
      : srv_(srv), s_(std::move(s)), abandon_(std::move(abandon)) {}
  task<Result<viewer::Elements>> structure(bool all, bool cdp, int max, Clock::duration limit) override {
    StageClock::Scope t(timing, "elements");
    co_return co_await s_->Structure(all, cdp, max, limit);
  }
  task<Result<MatchResult>> match(std::string tpl, double threshold) override {
    StageClock::Scope t(timing, "match");
    co_return co_await runMatch(srv_, *s_, std::move(tpl), "", threshold, 0, 0, 0, 0, 1);
  }
  task<Result<OCRResult>> ocr() override {
    StageClock::Scope t(timing, "ocr");
    co_return co_await runOCR(srv_, *s_, 0, 0, 0, 0, std::nullopt, abandon_.get());
  }
  task<Error> send(Json ev) override { return s_->SendInput(std::move(ev)); }
  task<viewer::FramePtr> waitFrame(uint32_t after, Clock::duration limit) override {
    return s_->WaitFrame(after, limit, abandon_);
  }
  task<viewer::SettleResult> settle(Clock::duration quiet, Clock::duration limit, bool ignoreBusy) override {
    StageClock::Scope t(timing, "settle");
    co_return co_await s_->Settle(quiet, limit, ignoreBusy, abandon_);
  }
  task<void> pause(Clock::duration d) override {
    auto s = s_;  // the session stays alive for the pause
    // An ended session or a departed caller skips the pause altogether.
    if (s->stopSignal().fired() || abandoned()) co_return;
    // A caller that has gone does not wait out its pause either.
    if (abandon_) co_await waitAnyOf(deadlineAfter(d), &s->stopSignal().notifier(), &abandon_->notifier());
    else co_await waitAnyOf(deadlineAfter(d), &s->stopSignal().notifier());
  }
  bool busy() const override { return s_->Busy(); }
  viewer::FramePtr frame() const override { return s_->Frame(); }
  // Without an abandon signal the caller counts as still there.
  bool abandoned() const override { return abandon_ && abandon_->fired(); }
  OnceSignal* abandonSignal() const override { return abandon_.get(); }

 private:
  const Server& srv_;
  std::shared_ptr<viewer::Session> s_;
  std::shared_ptr<OnceSignal> abandon_;
};

}  // namespace

// The timing pointer is stored, not owned: the clock has to outlive the returned remote.
std::unique_ptr<Remote> sessionRemote(const Server& srv, std::shared_ptr<viewer::Session> s,
                                      std::shared_ptr<OnceSignal> abandon, StageClock* timing) {
  auto r = std::make_unique<SessionRemote>(srv, std::move(s), std::move(abandon));
  r->timing = timing;
  return r;
}

// Returns the element with the highest score; on equal scores the smaller box wins, so a button
// beats an equally named panel around it. If the areas are equal too, the earlier item stays.
// Nothing scoring above 0 leaves found unset.
Pick pickElement(const std::vector<viewer::Element>& items, const std::string& query, bool exact) {
  Pick best;
  int64_t bestArea = 0;
  for (const auto& e : items) {
    double s = vision::nameScore(e.Name, query, exact);
    // The value is consulted only when the name scores nothing, and counts slightly less: a value
    // score of 1 becomes 0.95 and loses to a name score of 1.
    if (s <= 0 && !e.Value.empty()) s = vision::nameScore(e.Value, query, exact) * 0.95;
    if (s <= 0) continue;
    // Widened before multiplying, so large boxes cannot overflow int.
    int64_t area = int64_t(e.W) * int64_t(e.H);
    if (!best.found || s > best.score || (s == best.score && area < bestArea)) {
      best.found = true;
      best.score = s;
      best.el = e;
      bestArea = area;
    }
  }
  return best;
}

// Looks for the name among the session's elements and answers with the centre of the best one. An
// empty listing is an error of its own, with the sources' notes attached, so that it can be told
// from a listing without a good match.
task<Result<Location>> locateStruct(Remote& r, const InputReq& in) {
  auto got = co_await r.structure(false, true, 0, kStructLimit);
  if (!got) co_return got.err;
  if (got->Items.empty()) {
    std::string msg = "部品が 1 つも取れませんでした";
    if (!got->Notes.empty()) msg += "(" + join(got->Notes, " / ") + ")";
    co_return Error(ErrCode::ElementsTimeout, msg);
  }
  double th = in.Threshold > 0 ? in.Threshold : kNameThreshold;
  Pick p = pickElement(got->Items, in.Text, in.Exact);
  if (p.found && p.score >= th) {
    Location loc;
    loc.x = p.el.CX();
    loc.y = p.el.CY();
    loc.via = "struct";
    loc.matched = p.el.Name;
    loc.src = p.el.Src;
    loc.score = p.score;
    co_return loc;
  }
  // Reports the best score even though it fell short, which shows whether a lower threshold would
  // have helped.
  co_return Error(strf("%s に合う部品がありません(最も近いもので %.2f)", goQuote(in.Text).c_str(), p.score));
}

// Tries each layer in turn and returns at the first hit; a failing layer only adds a note, so an
// error in one does not stop the next. For a request of type "text" the Text member is not used as
// a name, which leaves the template as the only way to find the target.
task<Result<Location>> locate(Remote& r, const InputReq& in) {
  bool byName = !in.Text.empty() && in.Type != "text";
  std::vector<std::string> notes;
  if (byName) {
    auto l = co_await locateStruct(r, in);
    if (l) co_return l;
    notes.push_back("構造: " + l.err.msg);
  }
  if (!in.Template.empty()) {
    // A threshold in the request applies to names and pixels alike; only the defaults differ.
    auto m = co_await r.match(in.Template, in.Threshold > 0 ? in.Threshold : kPixelThreshold);
    if (!m) {
      notes.push_back("ピクセル: " + m.err.msg);
    } else if (!m->hits.empty()) {
      const auto& h = m->hits.front();
      Location loc;
      loc.x = h.CX;
      loc.y = h.CY;
      loc.via = "pixel";
      loc.score = h.Score;
      co_return loc;
    } else {
      notes.push_back("ピクセル: テンプレート " + goQuote(in.Template) + " は画面に見つかりませんでした");
    }
  }
  // Reached only when the structure and any template have both failed.
  if (byName) {
    auto o = co_await r.ocr();
    if (!o) {
      notes.push_back("文字: " + o.err.msg);
    } else {
      // The threshold plays no part in this layer: the first hit is taken whatever its score.
      auto hits = vision::FindName(o->words, in.Text, in.Exact);
      if (!hits.empty()) {
        Location loc;
        loc.x = hits.front().CX;
        loc.y = hits.front().CY;
        loc.via = "text";
        loc.score = hits.front().Score;
        co_return loc;
      }
      notes.push_back("文字: " + goQuote(in.Text) + " は画面に見つかりませんでした");
    }
  }
  // Not wrapped: whatever the layers' causes, the target was not found (404).
  co_return Error(ErrCode::TargetNotFound, "狙いが見つかりませんでした —— " + join(notes, " / "));
}

// The remote lives in this coroutine's frame until the search ends. The session must already be
// owned by a shared_ptr for shared_from_this to work.
task<Result<Location>> locate(const Server& srv, viewer::Session& s, const InputReq& in) {
  auto r = sessionRemote(srv, s.shared_from_this());
  co_return co_await locate(*r, in);
}

// Of the layers above only the structure one fills matched and src, so those members are absent
// after a pixel or text hit. The score is rounded to two decimals, 0.876 to 0.88.
void putLocation(Json& answer, const Location& loc) {
  answer["via"] = loc.via;
  answer["score"] = jsonNumber(round2(loc.score));
  answer["x"] = loc.x;
  answer["y"] = loc.y;
  if (!loc.matched.empty()) answer["matched"] = loc.matched;
  if (!loc.src.empty()) answer["src"] = loc.src;
}

H elements(Server& srv, Request& req, Response& res) {
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  bool all = false;
  // Optional so that a missing member can be told from false: only an explicit false turns it off.
  std::optional<bool> cdp;
  int64_t max = 0, timeoutMs = 0;
  auto e = decodeInto(req, [&](Reader& r) {
    r.boolean("all", all).optBoolean("cdp", cdp).int64("max", max).int64("timeout_ms", timeoutMs);
  });
  if (e) {
    writeError(res, 400, e);
    co_return;
  }
  auto limit = timeoutMs < 1 ? kStructLimit : millis(timeoutMs);
  auto start = Clock::now();
  // Clamped before narrowing: 3000000000 becomes INT_MAX instead of wrapping to a negative number.
  auto got = co_await s->Structure(all, cdp.value_or(true), int(std::clamp<int64_t>(max, INT_MIN, INT_MAX)), limit);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (!got) {
    // Unavailable is used only if the error has no name and its text is not a known one.
    writeError(res, 503, got.err, ErrCode::Unavailable);
    co_return;
  }
  // An empty list goes out as a default Json value, not as an empty array; items below behaves the
  // same way when there are no elements.
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? Json() : Json(v); };
  Json items;
  for (const auto& el : got->Items) items.push_back(el.toJson());
  Json out = Json::object();
  out["count"] = got->Items.size();
  out["items"] = std::move(items);
  out["notes"] = list(got->Notes);
  out["sources"] = list(got->Sources);
  out["took_ms"] = took;
  writeJSON(res, out);
}

}  // namespace orvik::api
