// The probe's layers side by side, their agreement, and wait-for's rhythm and answers.
#include <gtest/gtest.h>

#include "fake_remote.h"

namespace orvik::api {
namespace {

using testing::elem;
using testing::FakeRemote;
using testutil::runOnLoop;

// Gives the member names in the order they are stored, so a comparison catches a missing member,
// an extra one and a changed order alike.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Probe, TemplateOnlyGivesOnePixelLayer) {
  FakeRemote r;
  // A hit at 0.95 passes the verdict's limit of 0.9. That limit is separate from the 0.01 used for
  // the search itself, which only decides what is worth showing.
  r.setHits({testing::hit(40, 50, 0.95)});
  auto layers = runOnLoop(probeLayers(r, "", "icon", false));
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].Layer, "pixel");
  EXPECT_TRUE(layers[0].Found);
  EXPECT_EQ(r.calls, std::vector<std::string>{"pixel:icon@0.01"});  // near misses are shown too
  // Agreement compares pairs of layers that found something, so a single layer gives an empty
  // array.
  EXPECT_EQ(agreement(layers), Json::array());
}

TEST(Probe, TextRunsStructureThenTextAndTheyAgree) {
  FakeRemote r;
  // The centre is 100 + 40 / 2 = 120 and 200 + 20 / 2 = 210. The notes and sources passed here
  // come back in the layer's extra members.
  r.setElements({elem("OK", 100, 200, 40, 20, "uia", "", "button")}, {"n1"}, {"uia", "cdp"});
  // The centre is 103 + 30 / 2 = 118 and 201 + 18 / 2 = 210, which gives the pair below its dx of
  // 2 and dy of 0.
  r.setWords({testing::word("OK", 103, 201, 30, 18, 88)});
  auto layers = runOnLoop(probeLayers(r, "ok", "", false));
  ASSERT_EQ(layers.size(), 2u);
  // took_ms is the layer's own time: whole milliseconds, whatever this machine takes.
  auto withoutTime = [](Json j) {
    EXPECT_TRUE(j["took_ms"].is_number_integer() && j["took_ms"].get<int64_t>() >= 0) << j.dump();
    // Overwriting the member keeps its place, which matters because the comparison depends on
    // member order. The lambda works on its own copy, so the layer keeps the measured time.
    j["took_ms"] = 0;
    return j;
  };
  EXPECT_EQ(withoutTime(layers[0].toJson()),
            Json::parse(R"({"layer":"struct","found":true,"x":120,"y":210,"score":1,"took_ms":0,)"
                        R"("extra":{"elements":1,"matched":"OK","notes":["n1"],"role":"button","sources":["uia","cdp"],"src":"uia"}})"));
  EXPECT_EQ(withoutTime(layers[1].toJson()),
            Json::parse(R"({"layer":"text","found":true,"x":118,"y":210,"score":0.88,"took_ms":0,"extra":{"words":1}})"));
  EXPECT_EQ(agreement(layers), Json::parse(R"([{"a":"struct","b":"text","dx":2,"dy":0}])"));
}

TEST(Probe, ThreeLayersGiveThreePairsInOrder) {
  FakeRemote r;
  r.setElements({elem("Save", 0, 0, 100, 100)});
  r.setHits({testing::hit(60, 40, 0.91)});
  r.setWords({testing::word("Save", 40, 40, 20, 20)});
  auto layers = runOnLoop(probeLayers(r, "save", "save", false));
  ASSERT_EQ(layers.size(), 3u);
  // The centres are 50,50 for structure, 60,40 for pixels and 50,50 for text. The differences are
  // distances without sign: pixels lie 10 to the right and 10 above, and both members read 10.
  EXPECT_EQ(agreement(layers), Json::parse(R"([{"a":"struct","b":"pixel","dx":10,"dy":10},)"
                                           R"({"a":"struct","b":"text","dx":0,"dy":0},)"
                                           R"({"a":"pixel","b":"text","dx":10,"dy":10}])"));
}

TEST(Probe, PixelVerdictUsesTheUnroundedScore) {
  struct Case {
    // 0.8996 is the telling row: it is shown as 0.9 but stays below the limit, so rounding before
    // the verdict would turn a miss into a find.
    double score;
    bool found;
    double shown;
  } cases[] = {{0.87, false, 0.87}, {0.8996, false, 0.9}, {0.9, true, 0.9}, {0.93671, true, 0.94}};
  for (const auto& c : cases) {
    FakeRemote r;
    r.setHits({testing::hit(40, 50, c.score)});
    // Copies the layer out of the temporary vector, so l stays valid after the statement. at(0)
    // throws on an empty result instead of reading past its end.
    auto l = runOnLoop(probeLayers(r, "", "t", false)).at(0);
    EXPECT_EQ(l.Found, c.found) << c.score;
    EXPECT_DOUBLE_EQ(l.Score, c.shown) << c.score;
    // The point is reported for a near miss too, so the reader can see where the closest match
    // was.
    EXPECT_EQ(l.X, 40);
    EXPECT_EQ(l.Note, c.found ? "" : "似ているが閾値に届きません") << c.score;
  }
}

TEST(Probe, LayerFailuresAreNotes) {
  FakeRemote r;  // device silent
  r.setHits({});
  r.ocrs = {Result<OCRResult>(ErrOCRNotConfigured())};
  // All three layers fail for different reasons, and each still yields its entry. One layer's
  // error neither ends the probe nor hides the others.
  auto layers = runOnLoop(probeLayers(r, "OK", "t", false));
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0].Note, "端末から部品表が返りませんでした(古いホストか、構造を出せない画面かもしれません)");
  // The device gave no answer, so there is nothing to count. An answer without a match does carry
  // extra members, as the second half of this test shows.
  EXPECT_FALSE(layers[0].Extra.has_value());
  EXPECT_EQ(layers[1].Note, "どこにも似ていません");
  EXPECT_EQ(layers[2].Note, ErrOCRNotConfigured().msg);
  for (const auto& l : layers) {
    EXPECT_FALSE(l.Found);
    // A layer that found no point leaves out x and y but keeps score and took_ms, and the reason
    // stands in note.
    EXPECT_EQ(keys(l.toJson()), (std::vector<std::string>{"layer", "found", "score", "took_ms", "note"}));
  }
  EXPECT_EQ(agreement(layers), Json::array());

  FakeRemote empty;
  // Here the device answers, with one element of another name and with empty notes and sources.
  // Those empty lists come out as null, not as [].
  empty.setElements({elem("Cancel", 0, 0, 5, 5)}, {}, {});
  empty.setWords({});
  // Without a template there is no pixel layer, so the text layer moves up to index 1.
  layers = runOnLoop(probeLayers(empty, "OK", "", false));
  EXPECT_EQ(layers[0].Note, "名前の合う部品がありません");
  EXPECT_EQ(*layers[0].Extra, Json::parse(R"({"elements":1,"notes":null,"sources":null})"));
  EXPECT_EQ(layers[1].Note, "その文字は読み取れませんでした");
  EXPECT_EQ(*layers[1].Extra, Json::parse(R"({"words":0})"));
}

TEST(Probe, PointAtZeroLeavesTheMemberOut) {
  FakeRemote r;
  r.setElements({elem("Menu", 0, 0, 0, 30)});  // centre x 0
  r.setWords({});
  auto layers = runOnLoop(probeLayers(r, "menu", "", false));
  // The height of 30 gives y = 15, which is present, while x = 0 is dropped. A reader of this JSON
  // has to take a missing coordinate on a found layer as 0.
  EXPECT_EQ(keys(layers[0].toJson()), (std::vector<std::string>{"layer", "found", "y", "score", "took_ms", "extra"}));
}

// ---- wait-for ----

Json waitForAnswer(FakeRemote& r, std::string text, std::string tpl, bool gone, Clock::duration limit, int* status = nullptr) {
  Response res;
  // The 0 stands for a threshold that was not given, which is why the recorded template searches
  // below read @0.9.
  runOnLoop(waitFor(res, r, std::move(text), std::move(tpl), 0, gone, limit));
  // Only tests that look at the HTTP status pass a pointer; the others leave it null.
  if (status) *status = res.status;
  return testing::body(res);
}

TEST(WaitFor, TemplateAlreadyThereAnswersAtOnce) {
  FakeRemote r;
  r.latest = testing::frameOf(7);
  r.setHits({testing::hit(10, 20, 0.96)});
  Json a = waitForAnswer(r, "ignored", "icon", false, std::chrono::seconds(5));
  EXPECT_EQ(keys(a), (std::vector<std::string>{"count", "found", "matches", "waited_ms"}));
  EXPECT_EQ(a["found"], true);
  EXPECT_EQ(a["count"], 1);
  EXPECT_EQ(a["matches"][0]["cx"], 10);
  // A check comes before the first wait, so a goal that is already met costs no frame wait. The
  // call list below confirms it, with one search and no "wait:" entry.
  EXPECT_LT(a["waited_ms"].get<int64_t>(), 100);
  EXPECT_EQ(r.calls, std::vector<std::string>{"pixel:icon@0.9"});  // the template wins over the text
}

TEST(WaitFor, GoneForAnAbsentTemplateAnswersAtOnce) {
  FakeRemote r;
  r.latest = testing::frameOf(7);
  r.setHits({});
  Json a = waitForAnswer(r, "", "icon", true, std::chrono::seconds(5));
  // found tells whether the template is on the screen, not whether the wait succeeded. A
  // successful wait for absence therefore answers false, and the missing timeout member is what
  // marks success.
  EXPECT_EQ(a["found"], false);
  // A met wait without hits gives null here, whereas the timeout answer below gives an empty
  // array.
  EXPECT_TRUE(a["matches"].is_null());
  EXPECT_EQ(a["count"], 0);
  EXPECT_FALSE(a.contains("timeout"));
}

TEST(WaitFor, TimeoutAnswerAndRhythm) {
  FakeRemote r;
  r.latest = testing::frameOf(7);
  r.setHits({});
  auto t0 = Clock::now();
  Json a = waitForAnswer(r, "", "icon", false, std::chrono::milliseconds(1000));
  auto took = Clock::now() - t0;
  // The measured waited_ms is put back into the expected text, so everything else in the answer is
  // pinned exactly while the time may vary.
  EXPECT_EQ(a, Json::parse(strf(R"({"count":0,"found":false,"matches":[],"timeout":true,"waited_ms":%lld})",
                                (long long)a["waited_ms"].get<int64_t>())));
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(1300));
  // A check, a quick re-check (the last seen number starts at 0, so the first frame wait
  // returns at once), then checks at most 800 ms apart until the limit.
  ASSERT_EQ(r.calls.size(), 7u);
  EXPECT_EQ(r.calls[0], "pixel:icon@0.9");
  EXPECT_EQ(r.calls[1], "wait:0:800");
  EXPECT_EQ(r.calls[2], "pixel:icon@0.9");
  EXPECT_EQ(r.calls[3], "wait:7:800");
  EXPECT_EQ(r.calls[4], "pixel:icon@0.9");
  ASSERT_TRUE(r.calls[5].rfind("wait:7:", 0) == 0) << r.calls[5];
  // "wait:7:" is 7 characters long, so substr(7) leaves the milliseconds. One full wait of 800 has
  // used up most of the 1000 ms limit, which leaves less than 200.
  EXPECT_LT(std::stoi(r.calls[5].substr(7)), 200) << "the rest of the limit";
  EXPECT_EQ(r.calls[6], "pixel:icon@0.9");
}

// The template stays visible throughout, so found is true although the wait failed. The timeout
// answer still lists no matches, even with a hit on the screen.
TEST(WaitFor, GoneWithTimeoutReportsFoundTrue) {
  FakeRemote r;
  r.latest = testing::frameOf(1);
  r.setHits({testing::hit(1, 1, 0.99)});
  Json a = waitForAnswer(r, "", "icon", true, std::chrono::milliseconds(50));
  EXPECT_EQ(a["found"], true);
  EXPECT_EQ(a["timeout"], true);
  EXPECT_EQ(a["matches"], Json::array());
}

TEST(WaitFor, NoFrameKeepsATemplateWaitGoing) {
  FakeRemote r;
  // Three scripted answers: two checks without a frame, then a hit. The lambda is called on the
  // spot to build the third. For a template, a missing frame means "not yet" and the wait goes on.
  r.matches = {Result<MatchResult>(errNoFrame()), Result<MatchResult>(errNoFrame()), Result<MatchResult>([] {
                 MatchResult m;
                 m.hits = {testing::hit(5, 6, 0.95)};
                 return m;
               }())};
  Json a = waitForAnswer(r, "", "icon", false, std::chrono::seconds(5));
  EXPECT_EQ(a["found"], true);
  EXPECT_EQ(r.count("pixel:"), 3);
}

// Unlike the template wait above, a text wait ends at its first recognition error, even for a
// missing frame. The kind of error picks the status: 503 for no frame, 501 for no recognition set
// up, 400 for the rest.
TEST(WaitFor, TextErrorsEndTheWait) {
  struct Case {
    Error err;
    int status;
  } cases[] = {{errNoFrame(), 503}, {ErrOCRNotConfigured(), 501}, {Error("文字認識に失敗しました: boom"), 400}};
  for (const auto& c : cases) {
    FakeRemote r;
    r.ocrs = {Result<OCRResult>(c.err)};
    int status = 0;
    Json a = waitForAnswer(r, "Done", "", false, std::chrono::seconds(5), &status);
    EXPECT_EQ(status, c.status) << c.err.msg;
    EXPECT_EQ(a["error"], c.err.msg);
  }
  FakeRemote bad;  // a template that does not exist is an error, not "not visible"
  bad.matches = {Result<MatchResult>(Error("テンプレート \"x\" がありません(PUT /templates/x で登録できます)"))};
  int status = 0;
  waitForAnswer(bad, "", "x", false, std::chrono::seconds(5), &status);
  EXPECT_EQ(status, 400);
}

TEST(WaitFor, TextAppearsNeverExact) {
  FakeRemote r;
  r.latest = testing::frameOf(3);
  OCRResult before, after;
  before.words = {testing::word("Ready", 0, 0, 50, 20)};
  // The phrase spans two neighbouring words, so the match is one box around both: from 0 to 60 +
  // 20 = 80 wide, counted once.
  after.words = {testing::word("Clicked", 0, 0, 50, 20), testing::word("OK", 60, 0, 20, 20, 70)};
  r.ocrs = {Result<OCRResult>(before), Result<OCRResult>(after)};
  Json a = waitForAnswer(r, "clicked ok", "", false, std::chrono::seconds(5));  // phrase, other case
  EXPECT_EQ(a["found"], true);
  EXPECT_EQ(a["count"], 1);
  EXPECT_EQ(a["matches"][0]["w"], 80);
}

TEST(WaitFor, AnEndedSessionDoesNotSpin) {
  FakeRemote r;  // waitFrame returns at once without a newer frame, as after the session ended
  r.latest = testing::frameOf(4);
  r.ended = true;
  r.setHits({});
  Json a = waitForAnswer(r, "", "icon", false, std::chrono::milliseconds(2000));
  EXPECT_EQ(a["timeout"], true);
  // The 2000 ms limit holds two full 800 ms slots and a remainder. With the first check and the
  // quick re-check that makes a handful of searches, and 6 leaves a little room.
  EXPECT_LE(r.count("pixel:"), 6);  // one check per 800 ms slot, not thousands
}


// ---- wait-for over the element names first ----

viewer::Elements elementsOf(std::vector<viewer::Element> items) {
  viewer::Elements e;
  e.Items = std::move(items);
  e.Sources = {"uia"};
  return e;
}

WaitGoal textGoal(std::string text, bool gone, bool exact, Clock::duration limit) {
  WaitGoal s;
  s.text = std::move(text);
  s.gone = gone;
  s.exact = exact;
  // Turns on the look at element names. Reading the screen is left at its default, which is on;
  // the last test switches it off through recognise.
  s.elements = true;
  s.limit = limit;
  return s;
}

TEST(WaitForTarget, ElementNamesAreAskedBeforeTheScreenIsRead) {
  struct Case {
    const char* name;
    std::vector<viewer::Element> items;
    std::vector<vision::Word> words;
    std::string query;
    bool exact;
    bool met;
    // Null for the row whose goal is not met, where there is no place to report.
    const char* layer;
    std::vector<std::string> calls;
  } cases[] = {
      {"an element carries the text: no recognition at all",
       {elem("Clicked OK", 100, 200, 80, 20, "uia", "", "text")}, {}, "clicked ok", false, true, "element", {"struct"}},
      {"only the screen shows it",
       {elem("Cancel", 0, 0, 10, 10)}, {testing::word("Saved", 300, 400, 40, 20)}, "saved", false, true, "text",
       {"struct", "ocr"}},
      {"exact refuses a part of a name or of a word",
       {elem("Save as…", 0, 0, 10, 10)}, {testing::word("Saved", 300, 400, 40, 20)}, "Save", true, false, nullptr,
       {"struct", "ocr"}},
      {"without exact a name that begins with it is enough",
       {elem("Save as…", 0, 0, 10, 10)}, {testing::word("Saved", 300, 400, 40, 20)}, "Save", false, true, "element",
       {"struct"}},
      {"exact accepts the same bytes on the screen",
       {elem("Cancel", 0, 0, 10, 10)}, {testing::word("Saved", 300, 400, 40, 20)}, "Saved", true, true, "text",
       {"struct", "ocr"}},
  };
  for (const auto& c : cases) {
    FakeRemote r;
    r.latest = testing::frameOf(5);
    r.ended = true;  // no newer frame ever: one look is enough for a check
    r.setElements(c.items);
    r.setWords(c.words);
    // The limit of 1 ms is still enough for one full look through both layers, because checking
    // comes before waiting.
    auto got = runOnLoop(waitForTarget(r, textGoal(c.query, false, c.exact, std::chrono::milliseconds(1))));
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->met, c.met) << c.name;
    EXPECT_EQ(got->where.has_value(), c.met) << c.name;
    // Both sides are tested first: the unmet row has no layer, and a row that failed the check
    // above has no where to dereference.
    if (c.layer && got->where) {
      EXPECT_EQ(got->where->layer, c.layer) << c.name;
    }
    std::vector<std::string> looks;
    for (auto& call : r.calls)
      if (call.rfind("wait:", 0) != 0) looks.push_back(call);
    // The looks are compared from the start, up to the number expected, since the wait may look
    // again before its limit ends. std::min keeps the range inside a list that came out shorter.
    EXPECT_EQ(std::vector<std::string>(looks.begin(), looks.begin() + std::min(looks.size(), c.calls.size())), c.calls)
        << c.name;
  }
}

TEST(WaitForTarget, AnElementHitGivesItsCentreAndName) {
  FakeRemote r;
  r.latest = testing::frameOf(5);
  // The query is only the end of this name. The answer reports the whole name and the centre, 100
  // + 80 / 2 = 140 and 200 + 20 / 2 = 210.
  r.setElements({elem("Status: Clicked OK", 100, 200, 80, 20, "uia", "", "text")});
  auto got = runOnLoop(waitForTarget(r, textGoal("Clicked OK", false, false, std::chrono::seconds(5))));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->where);
  EXPECT_EQ(got->where->x, 140);
  EXPECT_EQ(got->where->y, 210);
  EXPECT_EQ(got->where->matched, "Status: Clicked OK");
  EXPECT_EQ(r.count("ocr"), 0);
}

// The first element error drops that layer for the rest of the wait, so a device that cannot
// answer is not asked again at each look. Reading the screen goes on alone, and running out of
// time is a normal result with met false, not an error.
TEST(WaitForTarget, ADeviceWithoutElementsIsAskedOnce) {
  FakeRemote r;  // the default element answer is an error
  r.latest = testing::frameOf(5);
  r.setWords({});
  auto got = runOnLoop(waitForTarget(r, textGoal("Done", false, false, std::chrono::milliseconds(1700))));
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->met);
  EXPECT_EQ(r.count("struct"), 1);
  EXPECT_GE(r.count("ocr"), 3);
}

TEST(WaitForTarget, GoneWaitsUntilNeitherLayerShowsTheText) {
  FakeRemote r;
  r.latest = testing::frameOf(5);
  // The element vanishes one look earlier than the word on the screen. Absence has to hold in both
  // layers at the same look, so the second look must not end the wait.
  r.elementSeq = {Result<viewer::Elements>(elementsOf({elem("Working", 0, 0, 50, 20, "uia", "", "text")})),
                  Result<viewer::Elements>(elementsOf({}))};
  OCRResult still, gone;
  still.words = {testing::word("Working", 0, 0, 50, 20)};
  still.table = gone.table = true;
  r.ocrs = {Result<OCRResult>(still), Result<OCRResult>(gone)};
  auto got = runOnLoop(waitForTarget(r, textGoal("working", true, false, std::chrono::seconds(5))));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->met);
  // The goal is met by absence, so there is no place to report. For a gone goal, met and where do
  // not go together.
  EXPECT_FALSE(got->where);
  // Look 1: the element shows it (no recognition); look 2: no element, but the screen still
  // shows it; look 3: gone from both.
  EXPECT_EQ(r.count("struct"), 3);
  // A text still shown by an element already settles the look, so recognition is skipped in the
  // first one and runs only in the other two.
  EXPECT_EQ(r.count("ocr"), 2);
}

TEST(WaitForTarget, ElementOnlyWaitsEndOnADeviceWithoutElements) {
  FakeRemote r;
  WaitGoal s = textGoal("OK", false, false, std::chrono::seconds(5));
  // With recognition off, the elements are the only way to meet the goal. Their error is then
  // returned as the result, whereas with recognition on the same error merely drops the layer.
  s.recognise = false;
  auto got = runOnLoop(waitForTarget(r, s));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(r.count("ocr"), 0);
}

}  // namespace
}  // namespace orvik::api
