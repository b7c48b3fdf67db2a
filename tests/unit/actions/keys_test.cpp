// One key table for every way a key is named: the program's codes, xdotool names, the upper-case
// names of model SDKs, characters; chords and sequences of chords.
#include <gtest/gtest.h>

#include "api/computer.h"
#include "api/keys.h"

namespace orvik::api {
namespace {

using Codes = std::vector<std::string>;

TEST(Keys, NamesOfEveryShapeMeanTheSameKey) {
  struct Case {
    const char* name;
    Codes codes;
  } cases[] = {
      {"Return", {"Enter"}},      {"ENTER", {"Enter"}},        {"Enter", {"Enter"}},
      {"ctrl", {"ControlLeft"}},  {"CTRL", {"ControlLeft"}},   {"ControlLeft", {"ControlLeft"}},
      {"Control_R", {"ControlRight"}},
      {"super", {"MetaLeft"}},    {"CMD", {"MetaLeft"}},       {"Page_Down", {"PageDown"}},
      {"PAGEDOWN", {"PageDown"}}, {"Next", {"PageDown"}},      {"ArrowLeft", {"ArrowLeft"}},
      {"LEFT", {"ArrowLeft"}},    {"BackSpace", {"Backspace"}}, {"ESC", {"Escape"}},
      {"a", {"KeyA"}},            {"A", {"KeyA"}},             {"KeyA", {"KeyA"}},
      {"7", {"Digit7"}},          {"F12", {"F12"}},            {"space", {"Space"}},
      {"minus", {"Minus"}},       {"-", {"Minus"}},            {"KP_Enter", {"NumpadEnter"}},
      {"plus", {"ShiftLeft", "Equal"}},  // characters that need Shift
      {"@", {"ShiftLeft", "Digit2"}},
      {"question", {"ShiftLeft", "Slash"}},
      {"banana", {}},             {"", {}},                    {"F25", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keyCodes(c.name), c.codes) << c.name;
}

TEST(Keys, ChordsAndSequences) {
  auto c = chordCodes("ctrl+shift+t");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, (Codes{"ControlLeft", "ShiftLeft", "KeyT"}));
  auto plus = chordCodes("ctrl++");  // the plus key inside a chord
  ASSERT_TRUE(plus.ok());
  EXPECT_EQ(*plus, (Codes{"ControlLeft", "ShiftLeft", "Equal"}));
  auto shiftTwice = chordCodes("shift+plus");  // Shift is pressed once
  ASSERT_TRUE(shiftTwice.ok());
  EXPECT_EQ(*shiftTwice, (Codes{"ShiftLeft", "Equal"}));
  auto bad = chordCodes("ctrl+nokey");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.msg, "知らないキーの名前です: nokey");

  auto seq = chordSequence("  ctrl+a   Delete ");
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(*seq, (std::vector<Codes>{{"ControlLeft", "KeyA"}, {"Delete"}}));
  EXPECT_FALSE(chordSequence("   ").ok());
}

TEST(ModelSpace, MapsRoundsAndClampsBothWays) {
  Space sp{true, 640, 400, 1920, 1080};
  EXPECT_EQ(sp.toDeviceX(0), 0);
  EXPECT_EQ(sp.toDeviceX(320), 960);
  EXPECT_EQ(sp.toDeviceX(100.4), 301);  // 301.2 rounds to the nearest pixel
  EXPECT_EQ(sp.toDeviceY(200), 540);
  EXPECT_EQ(sp.toDeviceX(640), 1919);  // the far edge is the last pixel
  EXPECT_EQ(sp.toDeviceX(-5), 0);
  EXPECT_EQ(sp.toModelX(960), 320);
  EXPECT_EQ(sp.toModelY(1079), 400);
  Space none;
  EXPECT_EQ(none.toDeviceX(100.9), 100.9);  // device pixels pass through
  EXPECT_EQ(none.toModelX(7), 7);
}

// Regions use the points' rounding, but an edge may lie on the frame's far side: a region up to
// the picture's edge covers the last pixel instead of stopping one short of it.
TEST(ModelSpace, RegionsMapTheirEdgesAndKeepAPixel) {
  Space sp{true, 640, 400, 1920, 1080};
  struct Case {
    Rect in, want;
  } cases[] = {
      {{0, 0, 640, 400}, {0, 0, 1920, 1080}},         // the whole picture is the whole frame
      {{100, 50, 10, 10}, {300, 135, 30, 27}},        // 50 * 2.7 = 135; (60 * 2.7) - 135 = 27
      {{600, 380, 100, 100}, {1800, 1026, 120, 54}},  // past the edge: cut at the frame
      {{-10, -10, 20, 20}, {0, 0, 30, 27}},           // before the edge: cut at 0
      {{700, 500, 5, 5}, {1920, 1080, 1, 1}},         // wholly outside: one pixel, the route refuses it
      {{10, 10, 0, 0}, {30, 27, 1, 1}},               // empty: one pixel
  };
  for (const auto& c : cases) {
    Rect got = sp.rectToDevice(c.in);
    EXPECT_EQ(std::vector<int64_t>({got.x, got.y, got.w, got.h}),
              std::vector<int64_t>({c.want.x, c.want.y, c.want.w, c.want.h}))
        << c.in.x << "," << c.in.y << " " << c.in.w << "x" << c.in.h;
  }
  Space none;
  Rect as = none.rectToDevice(Rect{-5, 7, 0, 3});
  EXPECT_EQ(std::vector<int64_t>({as.x, as.y, as.w, as.h}), std::vector<int64_t>({-5, 7, 0, 3}));  // the route judges
}

}  // namespace
}  // namespace orvik::api
