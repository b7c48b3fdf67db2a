// The settle wait's blinker filter: a caret or a small box toggling between two states does not
// count as activity; typing, changes elsewhere and a third state do. Pictures go through the
// JPEG encoder and decoder as frames do, so encoder noise is part of every case.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/image.h"
#include "viewer/blink.h"

namespace orvik::viewer {
namespace {

Image blank(int w = 320, int h = 120) {
  Image img;
  img.w = w;
  img.h = h;
  img.channels = 3;
  img.pix.assign(size_t(w) * h * 3, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + x * 3;
      p[0] = 246, p[1] = 245, p[2] = uint8_t(244 - y / 8);  // a faint gradient, as themes draw
    }
  return img;
}

void fill(Image& img, int x, int y, int w, int h, uint8_t v) {
  for (int yy = y; yy < y + h; ++yy)
    for (int xx = x; xx < x + w; ++xx) {
      uint8_t* p = img.row(yy) + xx * 3;
      p[0] = p[1] = p[2] = v;
    }
}

// Some "text" on the line: blocks of ink standing for glyphs.
void glyphs(Image& img, int x, int y, int n) {
  for (int i = 0; i < n; ++i) fill(img, x + i * 9, y, 6, 12, 30);
}

Image frame(const Image& img) {
  auto jpeg = encodeJPEG(img, 80);
  EXPECT_TRUE(jpeg);
  auto back = decodeImage(*jpeg);
  EXPECT_TRUE(back);
  return std::move(*back);
}

struct Screen {
  Image base = blank();
  int chars = 3;
  bool caret = true;
  bool block = false;  // a terminal's block cursor instead of a bar
  Image draw() const {
    Image img = base;
    glyphs(img, 20, 40, chars);
    const int x = 20 + chars * 9;
    if (caret) {
      if (block) fill(img, x, 38, 8, 16, 30);
      else fill(img, x, 38, 1, 16, 20);
    }
    return frame(img);
  }
};

TEST(BlinkFilter, ACaretBlinkingDoesNotCountTypingDoes) {
  Screen s;
  BlinkFilter f;
  f.start(s.draw());
  for (int i = 0; i < 6; ++i) {
    s.caret = !s.caret;
    EXPECT_FALSE(f.counts(s.draw())) << "blink " << i;
  }
  // Typing a character: a third state of the caret's box and beyond it.
  s.chars = 4;
  EXPECT_TRUE(f.counts(s.draw()));
  s.caret = !s.caret;
  EXPECT_FALSE(f.counts(s.draw()));
  s.caret = !s.caret;
  EXPECT_FALSE(f.counts(s.draw()));
  // A change elsewhere on the screen counts, caret or not.
  fill(s.base, 200, 80, 60, 20, 90);
  EXPECT_TRUE(f.counts(s.draw()));
}

TEST(BlinkFilter, ABlockCursorCountsOnceThenItsTogglesDoNot) {
  Screen s;
  s.block = true;
  BlinkFilter f;
  f.start(s.draw());
  s.caret = false;
  EXPECT_TRUE(f.counts(s.draw()));  // not yet known to toggle: a real change for all we know
  s.caret = true;
  EXPECT_FALSE(f.counts(s.draw()));  // back to where it was: a blinker
  for (int i = 0; i < 5; ++i) {
    s.caret = !s.caret;
    EXPECT_FALSE(f.counts(s.draw())) << "toggle " << i;
  }
  // A third state inside the same box counts.
  Image third = s.draw();
  fill(third, 20 + 3 * 9 + 2, 42, 3, 6, 200);
  EXPECT_TRUE(f.counts(frame(third)));
}

TEST(BlinkFilter, WhatCounts) {
  struct Case {
    const char* what;
    void (*change)(Image&);
    bool counts;
  } cases[] = {
      {"identical picture, no blinker known", [](Image&) {}, true},
      {"a wide change", [](Image& i) { fill(i, 10, 10, 200, 30, 0); }, true},
      {"a small box that may not toggle", [](Image& i) { fill(i, 100, 60, 12, 12, 0); }, true},
      {"a tall thin line (a caret appearing)", [](Image& i) { fill(i, 100, 40, 1, 18, 0); }, false},
      {"a short thin mark", [](Image& i) { fill(i, 100, 40, 1, 3, 0); }, true},
      {"a thin line longer than a caret", [](Image& i) { fill(i, 100, 0, 1, 100, 0); }, true},
      {"a faint change below encoder noise", [](Image& i) { fill(i, 100, 40, 30, 30, 240); }, true},
  };
  for (const auto& c : cases) {
    Image base = blank();
    Image next = base;
    c.change(next);
    BlinkFilter f;
    f.start(frame(base));
    EXPECT_EQ(f.counts(frame(next)), c.counts) << c.what;
  }
  // Pictures that cannot be compared count.
  BlinkFilter f;
  f.start(frame(blank()));
  EXPECT_TRUE(f.counts(Image{}));
  EXPECT_TRUE(f.counts(frame(blank(200, 100))));
  BlinkFilter none;
  EXPECT_TRUE(none.counts(frame(blank())));
}

// Frames of a real Chromium window (captured from Xvfb as JPEG): a focused text field whose
// caret blinks, then one more character typed.
TEST(BlinkFilter, ChromiumsCaretOnARealScreen) {
  auto load = [](const char* name) {
    std::ifstream f(std::string(ORVIK_SOURCE_DIR) + "/tests/data/desktop/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    auto img = decodeImage(ss.str());
    EXPECT_TRUE(img) << name;
    return img ? std::move(*img) : Image{};
  };
  const Image on = load("chromium_caret_on.jpg"), off = load("chromium_caret_off.jpg"),
              typed = load("chromium_typed.jpg");
  ASSERT_FALSE(on.empty() || off.empty() || typed.empty());
  auto d = BlinkFilter::diffBox(on, off, BlinkFilter::kTolerance);
  EXPECT_LE(d.w, 4) << "the caret alone differs";
  EXPECT_GE(d.h, 10);
  for (bool startOn : {true, false}) {
    BlinkFilter f;
    f.start(startOn ? on : off);
    for (int i = 0; i < 4; ++i) {
      EXPECT_FALSE(f.counts(startOn ? off : on)) << i;
      EXPECT_FALSE(f.counts(startOn ? on : off)) << i;
    }
    EXPECT_TRUE(f.counts(typed));
  }
}

TEST(BlinkFilter, DiffBoxCoversEveryChangedPixel) {
  Image a = blank(), b = blank();
  fill(b, 7, 9, 3, 2, 0);
  fill(b, 40, 30, 1, 1, 0);
  auto d = BlinkFilter::diffBox(a, b, 24);
  EXPECT_EQ(d.x, 7);
  EXPECT_EQ(d.y, 9);
  EXPECT_EQ(d.w, 34);
  EXPECT_EQ(d.h, 22);
  EXPECT_TRUE(BlinkFilter::diffBox(a, a, 0).empty());
}

}  // namespace
}  // namespace orvik::viewer
