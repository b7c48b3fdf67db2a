#pragma once
// A scripted stand-in for a live session: each layer answers what the test set, and every
// call is recorded so tests can see which layers ran and what was sent.
#include <deque>
#include <string>
#include <vector>

#include "api/actions.h"
#include "core/text.h"
#include "support/run_loop.h"

namespace orvik::api::testing {

inline viewer::Element elem(std::string name, int x, int y, int w, int h, std::string src = "uia",
                            std::string value = "", std::string role = "button") {
  viewer::Element e;
  e.Name = std::move(name);
  e.Role = std::move(role);
  e.Value = std::move(value);
  e.X = x, e.Y = y, e.W = w, e.H = h;
  e.Src = std::move(src);
  return e;
}

inline vision::Match hit(int cx, int cy, double score) {
  vision::Match m;
  m.X = cx - 10, m.Y = cy - 10, m.W = 20, m.H = 20, m.CX = cx, m.CY = cy, m.Score = score;
  return m;
}

inline vision::Word word(std::string text, int x, int y, int w, int h, double conf = 90) {
  vision::Word wd;
  wd.Text = std::move(text);
  wd.X = x, wd.Y = y, wd.W = w, wd.H = h, wd.CX = x + w / 2, wd.CY = y + h / 2, wd.Conf = conf;
  return wd;
}

inline viewer::FramePtr frameOf(uint32_t seq, int w = 1280, int h = 800, size_t bytes = 1234) {
  auto f = std::make_shared<viewer::Frame>();
  f->Seq = seq, f->W = w, f->H = h;
  f->JPEG = std::make_shared<const std::string>(bytes, 'j');
  f->At = Clock::now();
  return f;
}

class FakeRemote : public Remote {
 public:
  // Scripts. Each call takes the next scripted answer; the last one repeats.
  Result<viewer::Elements> elements = Error("端末から部品表が返りませんでした(古いホストか、構造を出せない画面かもしれません)");
  // When set, element lists are taken from here in turn (the last one repeats) instead.
  std::deque<Result<viewer::Elements>> elementSeq;
  std::deque<Result<MatchResult>> matches{Result<MatchResult>(MatchResult{})};
  std::deque<Result<OCRResult>> ocrs{Result<OCRResult>(OCRResult{})};
  std::function<Error(const Json&)> sendResult = [](const Json&) { return Error(); };
  viewer::SettleResult settleResult{true, std::chrono::milliseconds(5), 0};
  viewer::FramePtr latest;
  bool isBusy = false;
  // waitFrame: returns `latest` at once when it is newer than `after`, else after the limit
  // (or at once when `ended`, like a session whose reading task has stopped).
  bool ended = false;

  // Records.
  struct Sent {
    Json ev;
    Clock::time_point at;
  };
  std::vector<Sent> sent;
  std::vector<std::string> calls;  // "struct", "pixel:<tpl>@<threshold>", "ocr", "settle", "pause:<ms>", "wait:<after>:<ms>"
  std::vector<Clock::duration> pauses;

  void setElements(std::vector<viewer::Element> items, std::vector<std::string> notes = {},
                   std::vector<std::string> sources = {"uia"}) {
    viewer::Elements e;
    e.Items = std::move(items);
    e.Notes = std::move(notes);
    e.Sources = std::move(sources);
    elements = e;
  }
  void setHits(std::vector<vision::Match> hits) {
    MatchResult m;
    m.hits = std::move(hits);
    matches = {Result<MatchResult>(m)};
  }
  void setWords(std::vector<vision::Word> words) {
    OCRResult o;
    o.words = std::move(words);
    o.table = true;
    ocrs = {Result<OCRResult>(o)};
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  task<Result<viewer::Elements>> structure(bool all, bool cdp, int max, Clock::duration limit) override {
    calls.push_back("struct");
    lastStructArgs = {all, cdp, max, limit};
    if (!elementSeq.empty()) co_return next(elementSeq);
    co_return elements;
  }
  task<Result<MatchResult>> match(std::string tpl, double threshold) override {
    calls.push_back("pixel:" + tpl + "@" + strf("%g", threshold));
    co_return next(matches);
  }
  task<Result<OCRResult>> ocr() override {
    calls.push_back("ocr");
    co_return next(ocrs);
  }
  task<Error> send(Json ev) override {
    sent.push_back({ev, Clock::now()});
    co_return sendResult(ev);
  }
  task<viewer::FramePtr> waitFrame(uint32_t after, Clock::duration limit) override {
    calls.push_back(strf("wait:%u:%lld", after,
                         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    if (latest && latest->Seq > after) co_return latest;
    if (!ended) co_await sleepFor(limit);
    co_return latest;
  }
  task<viewer::SettleResult> settle(Clock::duration quiet, Clock::duration limit, bool ignoreBusy) override {
    calls.push_back("settle");
    settleArgs = {quiet, limit, ignoreBusy};
    co_return settleResult;
  }
  task<void> pause(Clock::duration d) override {
    pauses.push_back(d);
    co_await sleepFor(d);
  }
  bool busy() const override { return isBusy; }
  viewer::FramePtr frame() const override { return latest; }

  struct StructArgs {
    bool all = true, cdp = false;
    int max = -1;
    Clock::duration limit{};
  } lastStructArgs;
  struct SettleArgs {
    Clock::duration quiet{}, limit{};
    bool ignoreBusy = false;
  } settleArgs;

 private:
  template <class T>
  static T next(std::deque<T>& q) {
    T v = q.front();
    if (q.size() > 1) q.pop_front();
    return v;
  }
};

// Parses an answer body (compact JSON plus a line feed).
inline Json body(const Response& res) { return Json::parse(res.body); }

}  // namespace orvik::api::testing
