// What a model gets to recover by itself: the nearest candidates of a target it misspelt, the
// references that follow an element while it stays, and one role vocabulary.
#include <gtest/gtest.h>

#include "api/candidates.h"
#include "api/element_refs.h"
#include "fake_remote.h"

namespace orvik::api {
namespace {

using testing::elem;
using testing::FakeRemote;
using testing::word;
using testutil::runOnLoop;

TEST(Candidates, AMisspeltNameFindsTheElementsAndWordsItMeant) {
  std::vector<viewer::Element> els = {elem("OK", 10, 10, 80, 30), elem("Cancel", 100, 10, 80, 30),
                                      elem("Cancel all", 190, 10, 120, 30), elem("", 0, 0, 5, 5),
                                      elem("Help", 320, 10, 60, 30)};
  auto got = elementCandidates(els, "Cancle");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Cancel");
  EXPECT_DOUBLE_EQ(got[0].score, 0.67);  // two letters swapped: 2 edits in 6
  EXPECT_EQ(got[0].layer, "element");
  EXPECT_EQ(got[0].role, "button");
  for (const auto& c : got) EXPECT_NE(c.name, "Help") << "nothing alike is no candidate";
  Json j = got[0].toJson();
  EXPECT_EQ(j["cx"], 140);
  EXPECT_EQ(j["cy"], 25);

  // Words: runs of neighbouring words about as long as the query, boxed together.
  std::vector<vision::Word> words = {word("Save", 10, 100, 40, 20), word("as", 55, 100, 20, 20),
                                     word("copy", 80, 100, 40, 20), word("Quit", 10, 200, 40, 20)};
  auto w = wordCandidates(words, "save as");
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[0].name, "Save as");
  EXPECT_EQ(w[0].score, 1);
  EXPECT_EQ(w[0].x, 10);
  EXPECT_EQ(w[0].w, 65);
  // At most five per layer, best first.
  std::vector<viewer::Element> many;
  for (int i = 0; i < 12; ++i) many.push_back(elem("Item " + std::to_string(i), 0, i * 30, 50, 20));
  auto five = elementCandidates(many, "Item 3");
  ASSERT_EQ(five.size(), kCandidatesPerLayer);
  EXPECT_EQ(five[0].name, "Item 3");
  for (size_t i = 1; i < five.size(); ++i) EXPECT_LE(five[i].score, five[i - 1].score);
}

TEST(Candidates, LookAroundAsksBothLayers) {
  FakeRemote r;
  r.setElements({elem("Submit", 10, 10, 80, 30)});
  r.setWords({word("Submitted", 10, 100, 90, 20)});
  Json got = runOnLoop(lookAround(r, "Sumbit"));
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["layer"], "element");
  EXPECT_EQ(got[1]["layer"], "text");
}

TEST(ElementRefs, AReferenceStaysWhileTheElementDoesAndIsNeverReused) {
  ElementRefs refs;
  auto a = refs.assign({elem("Save", 100, 100, 80, 30), elem("Save", 300, 100, 80, 30), elem("Name", 10, 10, 200, 30, "uia", "", "edit")});
  EXPECT_EQ(a, (std::vector<std::string>{"e1", "e2", "e3"}));
  // The screen changed elsewhere; the first Save moved a little, the field grew past the slack.
  auto b = refs.assign({elem("Name", 10, 10, 260, 30, "uia", "", "edit"), elem("Save", 104, 97, 80, 30),
                        elem("Save", 300, 100, 80, 30), elem("Save", 500, 100, 80, 30)});
  EXPECT_EQ(b, (std::vector<std::string>{"e4", "e1", "e2", "e5"}));
  // Same name, other role: another element.
  auto c = refs.assign({elem("Save", 104, 97, 80, 30, "uia", "", "text")});
  EXPECT_EQ(c, std::vector<std::string>{"e6"});
  ASSERT_NE(refs.find("e1"), nullptr);
  EXPECT_EQ(refs.find("e1")->x, 104);
  EXPECT_EQ(refs.find("e99"), nullptr);
  EXPECT_EQ(refs.find("x1"), nullptr);
}

TEST(ElementRefs, RolesOfEveryPlatformInOneVocabulary) {
  struct Case {
    const char* raw;
    const char* role;
  } cases[] = {
      {"android.widget.Button", "button"}, {"android.widget.TextView", "text"}, {"android.widget.EditText", "textbox"},
      {"android.widget.CheckBox", "checkbox"}, {"button", "button"}, {"edit", "textbox"}, {"list item", "listitem"},
      {"push button", "button"}, {"label", "text"}, {"AXButton", "button"}, {"AXStaticText", "text"},
      {"AXCell", "listitem"}, {"com.example.FancyWidget", "fancywidget"}, {"AXUnknownThing", "unknownthing"},
      {"split pane", "splitpane"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalRole(c.raw), c.role) << c.raw;
}

}  // namespace
}  // namespace orvik::api
