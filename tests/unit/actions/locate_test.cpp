// Name picking and target location through the layers structure → pixel → text.
#include <gtest/gtest.h>

#include "fake_remote.h"

namespace orvik::api {
namespace {

using testing::elem;
using testing::FakeRemote;
using testutil::runOnLoop;

// A threshold of 0 means "not given": each layer then uses its own default, 0.8 for structure and
// 0.9 for pixels, as the cases below show.
InputReq target(std::string type, std::string text, std::string tpl = "", double threshold = 0, bool exact = false) {
  InputReq in;
  in.Type = std::move(type);
  in.Text = std::move(text);
  in.Template = std::move(tpl);
  in.Threshold = threshold;
  in.Exact = exact;
  return in;
}

TEST(PickElement, ScoresAndTies) {
  // The exact match stands last and has the largest area, 2500 against 100, so neither list order
  // nor the smaller-area rule could make it win; only its score can.
  const std::vector<viewer::Element> saves = {elem("Unsaved changes", 0, 0, 10, 10), elem("Autosave", 0, 0, 10, 10),
                                              elem("Save as…", 0, 0, 10, 10), elem("Save", 0, 0, 50, 50)};
  struct Case {
    const char* name;
    std::vector<viewer::Element> items;
    std::string query;
    bool exact;
    bool found;
    // Equal names score 1, a prefix or suffix 0.92, an equal value 0.95. Mere containment scores
    // 0.85 times the query's share of the name: "save" in "Unsaved changes" has 4 of 15
    // characters, so 4 * 0.85 / 15, about 0.227.
    double score;
    std::string pickedName;  // with pickedX to tell equal names apart
    // In the tie of three the areas are 4000, 2400 and 3200, so the element at 2 wins. In the tie
    // of two, 60 * 40 and 40 * 60 are both 2400, and the earlier element stays.
    int pickedX;
  } cases[] = {
      {"exact name beats prefix, suffix and containment", saves, "save", false, true, 1.0, "Save", 0},
      {"prefix", {elem("Save as…", 0, 0, 1, 1)}, "save", false, true, 0.92, "Save as…", 0},
      {"suffix", {elem("Autosave", 0, 0, 1, 1)}, "save", false, true, 0.92, "Autosave", 0},
      {"containment only", {elem("Unsaved changes", 0, 0, 1, 1)}, "save", false, true, 4 * 0.85 / 15, "Unsaved changes", 0},
      {"white space collapsed, case ignored", {elem("save file", 0, 0, 1, 1)}, "  Save   File ", false, true, 1.0, "save file", 0},
      {"exact mode refuses a prefix", {elem("Save as…", 0, 0, 1, 1)}, "save", true, false, 0, "", 0},
      {"exact mode takes an equal name", {elem("SAVE", 0, 0, 1, 1)}, "save", true, true, 1.0, "SAVE", 0},
      {"value counts 0.95 when the name does not match", {elem("Name", 0, 0, 1, 1, "uia", "hello")}, "hello", false, true, 0.95, "Name", 0},
      {"a matching name wins over its value", {elem("hello world", 0, 0, 1, 1, "uia", "hello")}, "hello", false, true, 0.92, "hello world", 0},
      {"equal scores: the smaller area wins",
       {elem("OK", 1, 0, 100, 40), elem("OK", 2, 0, 60, 40), elem("OK", 3, 0, 80, 40)}, "ok", false, true, 1.0, "OK", 2},
      {"equal scores and areas: the first wins", {elem("OK", 1, 0, 60, 40), elem("OK", 2, 0, 40, 60)}, "ok", false, true, 1.0, "OK", 1},
      {"nothing matches", {elem("Cancel", 0, 0, 1, 1)}, "save", false, false, 0, "", 0},
      {"empty query", {elem("Cancel", 0, 0, 1, 1)}, "  ", false, false, 0, "", 0},
  };
  for (const auto& c : cases) {
    Pick p = pickElement(c.items, c.query, c.exact);
    EXPECT_EQ(p.found, c.found) << c.name;
    // The tolerance covers floating-point rounding, since 4 * 0.85 / 15 need not be computed in
    // the same order on both sides. A row without a match must report 0.
    EXPECT_NEAR(p.score, c.score, 1e-12) << c.name;
    // Without a match there is no picked element to compare, so name and position are checked only
    // for rows that expect one.
    if (c.found) {
      EXPECT_EQ(p.el.Name, c.pickedName) << c.name;
      EXPECT_EQ(p.el.X, c.pickedX) << c.name;
    }
  }
}

TEST(LocateStruct, PassingElementGivesItsCentre) {
  FakeRemote r;
  // The prefix match scores 0.92 and so passes the default 0.8. The odd width and height make the
  // rounding of the centre visible.
  r.setElements({elem("Cancel", 0, 0, 10, 10), elem("Save as…", 401, 211, 25, 41, "cdp")});
  auto loc = runOnLoop(locateStruct(r, target("click", "save")));
  ASSERT_TRUE(loc.ok()) << loc.err.msg;
  // Half of 25 is cut to 12, and half of 41 to 20: the centre is a whole pixel, rounded down.
  EXPECT_EQ(loc->x, 401 + 12);
  EXPECT_EQ(loc->y, 211 + 20);
  EXPECT_EQ(loc->via, "struct");
  EXPECT_EQ(loc->matched, "Save as…");
  EXPECT_EQ(loc->src, "cdp");
  EXPECT_DOUBLE_EQ(loc->score, 0.92);
  // The structure layer asks for the default selection with the browser source, no limit, 2.5 s.
  EXPECT_FALSE(r.lastStructArgs.all);
  EXPECT_TRUE(r.lastStructArgs.cdp);
  EXPECT_EQ(r.lastStructArgs.max, 0);
  EXPECT_EQ(r.lastStructArgs.limit, std::chrono::milliseconds(2500));
}

TEST(LocateStruct, Failures) {
  struct Case {
    const char* name;
    std::vector<viewer::Element> items;
    std::vector<std::string> notes;
    // The threshold travels in the request. The same 0.92 that passes under the default fails here
    // under 0.95, and the message shows the best score with two decimals, so 0.227 reads 0.23.
    InputReq in;
    std::string msg;
  } cases[] = {
      {"no elements, two notes", {}, {"A", "B"}, target("click", "OK"), "部品が 1 つも取れませんでした(A / B)"},
      {"no elements, no notes", {}, {}, target("click", "OK"), "部品が 1 つも取れませんでした"},
      {"weak match under the default 0.8",
       {elem("Unsaved changes", 0, 0, 1, 1)}, {}, target("click", "save"), "\"save\" に合う部品がありません(最も近いもので 0.23)"},
      {"weak match under a given threshold",
       {elem("Save as…", 0, 0, 1, 1)}, {}, target("click", "save", "", 0.95), "\"save\" に合う部品がありません(最も近いもので 0.92)"},
      {"query quoted with escapes",
       {elem("x", 0, 0, 1, 1)}, {}, target("click", "say \"hi\""), "\"say \\\"hi\\\"\" に合う部品がありません(最も近いもので 0.00)"},
  };
  for (const auto& c : cases) {
    FakeRemote r;
    r.setElements(c.items, c.notes);
    auto loc = runOnLoop(locateStruct(r, c.in));
    ASSERT_FALSE(loc.ok()) << c.name;
    EXPECT_EQ(loc.err.msg, c.msg) << c.name;
  }
  FakeRemote silent;  // the device's own error passes through unchanged
  auto loc = runOnLoop(locateStruct(silent, target("click", "OK")));
  EXPECT_EQ(loc.err.msg, "端末から部品表が返りませんでした(古いホストか、構造を出せない画面かもしれません)");
}

// The pixel layer has a better-looking hit ready at 0.99, yet it is not asked. Layer order
// decides, not a comparison of scores across layers.
TEST(Locate, StructureSuccessEndsTheSearch) {
  FakeRemote r;
  r.setElements({elem("OK", 10, 10, 20, 20)});
  r.setHits({testing::hit(500, 500, 0.99)});
  auto loc = runOnLoop(locate(r, target("click", "OK", "ok-button")));
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(loc->via, "struct");
  EXPECT_EQ(r.calls, std::vector<std::string>{"struct"});  // no template search, no OCR
}

TEST(Locate, FallsThroughToPixels) {
  FakeRemote r;
  // Contains "save" but scores only about 0.23, below 0.8, so the structure layer fails and the
  // template is tried.
  r.setElements({elem("Unsaved changes", 0, 0, 1, 1)});
  r.setHits({testing::hit(321, 123, 0.97)});
  auto loc = runOnLoop(locate(r, target("click", "save", "save-icon")));
  ASSERT_TRUE(loc.ok()) << loc.err.msg;
  EXPECT_EQ(loc->via, "pixel");
  EXPECT_EQ(loc->x, 321);
  EXPECT_EQ(loc->y, 123);
  // matched and src describe an element. A pixel hit has none, so both stay empty.
  EXPECT_EQ(loc->matched, "");
  EXPECT_EQ(loc->src, "");
  EXPECT_DOUBLE_EQ(loc->score, 0.97);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"struct", "pixel:save-icon@0.9"}));
}

TEST(Locate, FallsThroughToText) {
  FakeRemote r;  // device silent
  r.setHits({});
  // The second word matches apart from case. Its centre is 100 + 80 / 2 = 140 and 200 + 30 / 2 =
  // 215, and its confidence of 91 becomes the score 0.91.
  r.setWords({testing::word("Cancel", 10, 10, 60, 20, 80), testing::word("Ready", 100, 200, 80, 30, 91)});
  auto loc = runOnLoop(locate(r, target("click", "ready", "x", 0.7)));
  ASSERT_TRUE(loc.ok()) << loc.err.msg;
  EXPECT_EQ(loc->via, "text");
  EXPECT_EQ(loc->x, 140);
  EXPECT_EQ(loc->y, 215);
  EXPECT_DOUBLE_EQ(loc->score, 0.91);
  // The given 0.7 replaces the pixel default of 0.9, and the text layer is asked last, after both
  // others have failed.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"struct", "pixel:x@0.7", "ocr"}));
}

TEST(Locate, AllLayersFailWithEveryNote) {
  FakeRemote r;
  r.setElements({}, {"A", "B"});
  r.setHits({});
  r.setWords({testing::word("Cancel", 10, 10, 60, 20)});
  auto loc = runOnLoop(locate(r, target("click", "OK", "ok.png")));
  ASSERT_FALSE(loc.ok());
  // One note per layer tried, in the order of the search. The structure note carries the device's
  // own notes, A and B, inside its brackets.
  EXPECT_EQ(loc.err.msg,
            "狙いが見つかりませんでした —— 構造: 部品が 1 つも取れませんでした(A / B) / "
            "ピクセル: テンプレート \"ok.png\" は画面に見つかりませんでした / 文字: \"OK\" は画面に見つかりませんでした");
  EXPECT_EQ(errCode(loc.err), 404);
}

TEST(Locate, LayerErrorsBecomeNotesAndTheAnswerIs404) {
  FakeRemote r;  // device silent, no frame, no OCR
  // The pixel and text layers are scripted to return errors here, rather than empty results as in
  // the test above.
  r.matches = {Result<MatchResult>(errNoFrame())};
  r.ocrs = {Result<OCRResult>(ErrOCRNotConfigured())};
  auto loc = runOnLoop(locate(r, target("click", "OK", "never")));
  ASSERT_FALSE(loc.ok());
  EXPECT_EQ(loc.err.msg, "狙いが見つかりませんでした —— 構造: "
                         "端末から部品表が返りませんでした(古いホストか、構造を出せない画面かもしれません) / "
                         "ピクセル: まだ 1 枚も画面が来ていません / 文字: " + ErrOCRNotConfigured().msg);
  // Not wrapped: the no-frame or OCR causes do not turn the answer into 503 or 501.
  EXPECT_FALSE(loc.err.is(ErrKind::NoFrame));
  EXPECT_EQ(errCode(loc.err), 404);
}

// The text "hello" is what will be typed, so searching for it on the screen would be wrong. The
// structure and text layers are skipped, and the error holds a note for the pixel layer alone.
TEST(Locate, TypingTargetsOnlyByTemplate) {
  FakeRemote r;
  r.setHits({});
  auto loc = runOnLoop(locate(r, target("text", "hello", "field")));
  ASSERT_FALSE(loc.ok());
  EXPECT_EQ(loc.err.msg, "狙いが見つかりませんでした —— ピクセル: テンプレート \"field\" は画面に見つかりませんでした");
  EXPECT_EQ(r.calls, std::vector<std::string>{"pixel:field@0.9"});
}

TEST(Locate, ExactModeReachesTheTextLayer) {
  FakeRemote r;
  // "OK button" begins with the query and would pass with 0.92 in the loose mode; exact mode
  // refuses it, which sends the search on to the text layer.
  r.setElements({elem("OK button", 0, 0, 10, 10)});
  r.setHits({});
  // "Bookmark" contains "ok" and comes first, so a loose match could take it. The right word has
  // its centre at 200 + 20 / 2 = 210.
  r.setWords({testing::word("Bookmark", 0, 0, 80, 20), testing::word("ok", 200, 0, 20, 20)});
  InputReq in = target("click", "ok", "", 0, true);
  auto loc = runOnLoop(locate(r, in));
  ASSERT_TRUE(loc.ok()) << loc.err.msg;
  EXPECT_EQ(loc->via, "text");
  EXPECT_EQ(loc->x, 210);  // the word that is exactly "ok", not Bookmark
}

}  // namespace
}  // namespace orvik::api
