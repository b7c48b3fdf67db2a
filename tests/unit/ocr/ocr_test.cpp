// The built-in engine's pure parts: the worker protocol's framing, the band plan and the
// merging of band words, the recognition cache, and the --ocr builtin choice.
#include <gtest/gtest.h>

#include <random>

#include "core/text.h"
#include "ocr/bands.h"
#include "ocr/cache.h"
#include "ocr/pool.h"
#include "ocr/protocol.h"

namespace orvik::ocr {
namespace {

// ---- Protocol -------------------------------------------------------------------------------

TEST(Protocol, AnswersComeWholeWhateverPiecesTheStreamArrivesIn) {
  // Tab-separated fields and a newline go in the payload, so the framing has to carry them
  // unchanged.
  const std::string a = encodeAnswer(true, std::string(kTableHeader) + "5\t1\t1\t1\t1\t1\t3\t4\t5\t6\t91\tOK\n");
  const std::string b = encodeAnswer(false, "unreadable image");
  const std::string empty = encodeAnswer(true, "");
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    // The (ok, payload) pairs expected in order. Cutting kAnswerHeader bytes off an encoded answer
    // leaves its payload.
    std::vector<std::pair<bool, std::string>> want;
  } cases[] = {
      {"one piece", {a}, {{true, a.substr(kAnswerHeader)}}},
      {"two answers in one piece", {a + b}, {{true, a.substr(kAnswerHeader)}, {false, "unreadable image"}}},
      {"header split", {b.substr(0, 3), b.substr(3)}, {{false, "unreadable image"}}},
      {"empty payload then more", {empty + b.substr(0, 7), b.substr(7)}, {{true, ""}, {false, "unreadable image"}}},
  };
  for (auto& c : cases) {
    AnswerReader rd;
    std::vector<std::pair<bool, std::string>> got;
    for (auto& ch : c.chunks) {
      // next() is drained after each feed, since one piece may finish several answers or none. In
      // "header split" the first three bytes yield nothing and the second piece completes the
      // answer.
      ASSERT_TRUE(rd.feed(ch)) << c.what;
      while (auto ans = rd.next()) got.emplace_back(ans->ok, ans->payload);
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
  // Byte by byte.
  AnswerReader rd;
  int n = 0;
  // The view points at the loop variable, which the next pass overwrites, so answers only come out
  // right if the reader keeps its own copy of the bytes it was fed.
  for (char ch : a + b) {
    ASSERT_TRUE(rd.feed(std::string_view(&ch, 1)));
    while (rd.next()) ++n;
  }
  EXPECT_EQ(n, 2);
}

TEST(Protocol, AStreamThatBreaksTheFramingIsNotTrusted) {
  std::string overLong = "+";
  // Only the status byte and a length one over the limit are sent. With no payload behind them,
  // the refusal has to come from the length alone.
  putU32(overLong, uint32_t(kMaxAnswerBytes + 1));
  struct Case {
    const char* what;
    // May hold NUL bytes. The '?' case passes its length of 6 because building the string from the
    // literal alone would stop after the first character.
    std::string bytes;
  } cases[] = {
      {"unknown status byte", std::string("?\0\0\0\1x", 6)},
      {"payload over the limit, refused on its header", overLong},
      {"a good answer, then garbage", encodeAnswer(true, "ready") + "hello"},
  };
  for (auto& c : cases) {
    AnswerReader rd;
    // The bad bytes may be refused here or only noticed while draining, as when garbage follows a
    // good answer; the check below accepts either.
    bool fed = rd.feed(c.bytes);
    while (rd.next()) {
    }
    EXPECT_TRUE(!fed || rd.broken()) << c.what;
    // Once broken, the reader must stay empty and not offer leftover bytes as an answer.
    EXPECT_FALSE(rd.next()) << c.what;
  }
}

TEST(Protocol, RequestHeadsRoundTripAndAreBounded) {
  RequestHead h{123456, 376, 424};
  auto back = decodeRequestHead(encodeRequestHead(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->imageBytes, 123456u);
  EXPECT_EQ(back->top, 376u);
  EXPECT_EQ(back->rows, 424u);
  // One byte over the image limit makes the decoder return nothing, even though the head itself is
  // well formed.
  EXPECT_FALSE(decodeRequestHead(encodeRequestHead({uint32_t(kMaxImageBytes + 1), 0, 0})));
  EXPECT_FALSE(decodeRequestHead("short"));
}

// ---- Bands ----------------------------------------------------------------------------------

// A busy screen: a wallpaper of soft diagonal stripes, a long vertical border and a horizontal
// rule through every band, and text lines (sharp dark strokes) at the given rows.
struct Screen {
  Image img;
  std::vector<std::pair<int, int>> lines;  // [top, bottom) of each text line
};

// The seed is fixed and the raw mt19937 output is reduced with %, so the picture is the same on
// every run and platform and a failing cut can be reproduced.
Screen busyScreen(int w, int h, int lineH, int pitch) {
  Screen s;
  s.img.w = w, s.img.h = h, s.img.channels = 3;
  s.img.pix.resize(size_t(w) * h * 3);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = s.img.row(y) + size_t(x) * 3;
      // Evaluated left to right: x + 2y is cut into steps of 40 and one step in six is lightened.
      // On row 0 that is x 0-39, then 240-279. The brightest channel reaches 240, so nothing wraps
      // in uint8_t.
      int v = (x + 2 * y) / 40 % 6 == 0 ? 40 : 0;  // stripes, well below an edge
      p[0] = uint8_t(150 + v), p[1] = uint8_t(170 + v), p[2] = uint8_t(200 + v / 2);
      if (x == 60 || x == 61 || y % 97 == 0) p[0] = p[1] = p[2] = 20;  // border and rules
    }
  // Stops before a line would touch the bottom edge. With 800 rows, height 18 and pitch 36, the
  // last line covers rows 776 to 793.
  for (int top = 20; top + lineH < h; top += pitch) {
    s.lines.emplace_back(top, top + lineH);
    for (int x = 100; x < w - 40; x += 5) {
      if (rng() % 5 == 0) continue;  // spaces between words
      // Ragged ends, up to three rows short at top and bottom, but never outside the range
      // recorded in lines. That keeps the recorded range a valid limit for the cut check.
      int y0 = top + int(rng() % 4), y1 = top + lineH - int(rng() % 4);
      for (int y = y0; y < y1; ++y)
        for (int dx = 0; dx < 2; ++dx) {
          uint8_t* p = s.img.row(y) + size_t(x + dx) * 3;
          p[0] = p[1] = p[2] = 10;
        }
    }
  }
  return s;
}

TEST(Bands, CutsFallBetweenTextLinesAndTheBandsCoverTheImage) {
  struct Case {
    // parts is the number asked for and want the number given; the height can lower it, as 8 asked
    // on 800 rows gives 2.
    int w, h, lineH, pitch, parts, want;
  } cases[] = {
      {1280, 800, 18, 36, 2, 2},  // a desktop, two workers
      {540, 960, 22, 40, 3, 3},   // a phone, three bands
      {1280, 800, 18, 36, 8, 2},  // no more bands than the height is worth
      {900, 1400, 16, 26, 4, 4},  // narrow gaps (10 rows)
  };
  for (auto& c : cases) {
    Screen s = busyScreen(c.w, c.h, c.lineH, c.pitch);
    auto bands = planBands(s.img, c.parts);
    // Fatal, because front() and back() below need at least one band.
    ASSERT_EQ(int(bands.size()), c.want) << c.w << "x" << c.h;
    EXPECT_EQ(bands.front().ownTop, 0);
    EXPECT_EQ(bands.back().ownEnd, c.h);
    for (size_t i = 0; i < bands.size(); ++i) {
      const Band& b = bands[i];
      // What a band reads is what it owns plus kOverlap rows on each side, clipped to the image.
      // The first band gains nothing above, the last nothing below.
      EXPECT_EQ(b.top, std::max(0, b.ownTop - kOverlap)) << i;
      EXPECT_EQ(b.top + b.rows, std::min(c.h, b.ownEnd + kOverlap)) << i;
      if (i == 0) continue;
      // Owned ranges meet exactly; with the first starting at 0 and the last ending at the height,
      // every row has one owner.
      EXPECT_EQ(b.ownTop, bands[i - 1].ownEnd) << i;
      // ownTop is the first row of the lower band. For a line at 20-38, a cut at 38 passes and one
      // at 20 to 37 fails.
      for (auto [top, bottom] : s.lines)
        EXPECT_FALSE(b.ownTop >= top && b.ownTop < bottom) << c.w << "x" << c.h << ": cut at row " << b.ownTop
                                                           << " goes through the text line " << top << "-" << bottom;
    }
  }
}

TEST(Bands, ShortImagesAndSingleWorkersAreReadWhole) {
  Screen tall = busyScreen(600, 1000, 18, 36);
  Screen low = busyScreen(1280, 590, 18, 36);
  // Two separate reasons for a single band: only one part asked for, or too few rows to split
  // among four.
  for (auto [img, parts] : {std::pair{&tall.img, 1}, std::pair{&low.img, 4}}) {
    auto bands = planBands(*img, parts);
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_EQ(bands[0].top, 0);
    EXPECT_EQ(bands[0].rows, img->h);
  }
  EXPECT_EQ(bandsFor(599), 1);
  EXPECT_EQ(bandsFor(800), 2);
  EXPECT_EQ(bandsFor(100000), kMaxBands);
}

// The centre uses integer division like the check on merged words: y 389 with height 20 gives 399.
vision::Word word(std::string text, int x, int y, int w, int h) {
  vision::Word o;
  o.Text = std::move(text), o.X = x, o.Y = y, o.W = w, o.H = h, o.CX = x + w / 2, o.CY = y + h / 2, o.Conf = 90;
  return o;
}

TEST(Bands, WordsComeBackInImagePixelsOnceEach) {
  // Two bands cut at row 400, each reaching 24 rows past it.
  const std::vector<Band> bands{{0, 424, 0, 400}, {376, 424, 400, 800}};
  struct Case {
    const char* what;
    // The lower band starts at row 376, so its y 15 with height 22 is centred at 26, which is
    // image row 402. The upper reading's centre is 399, so going by the centre's side of row 400
    // alone would keep both.
    std::vector<vision::Word> a, b;  // each band's words, relative to its top
    std::vector<std::string> want;   // "text@x,y"
  } cases[] = {
      {"words far from the cut, moved down by their band's top",
       {word("Orvik", 158, 93, 63, 18)},
       {word("Item", 178, 102, 51, 19)},
       {"Orvik@158,93", "Item@178,478"}},
      {"read whole by both bands, centre on the lower side",
       {word("Ready", 166, 392, 71, 20)},
       {word("Ready", 166, 16, 71, 20)},
       {"Ready@166,392"}},
      {"read by both with boxes a little apart, centres on either side of the cut",
       {word("Ready", 166, 389, 71, 20)},
       {word("Ready", 166, 15, 71, 22)},
       {"Ready@166,389"}},
      {"cut off at the upper band's edge: the lower band's whole reading counts",
       {word("Save", 10, 100, 40, 18), word("Ite", 178, 414, 40, 10)},
       {word("Item", 178, 38, 51, 19)},
       {"Save@10,100", "Item@178,414"}},
      {"read by both at the far right edge the table reader allows: still once",
       {word("Far", 1 << 30, 389, 1 << 30, 20)},
       {word("Far", 1 << 30, 15, 1 << 30, 22)},
       {"Far@1073741824,389"}},
      {"the same text at two places near the cut stays two",
       {word("OK", 100, 380, 30, 18)},
       {word("OK", 300, 16, 30, 18)},
       {"OK@100,380", "OK@300,392"}},
  };
  for (auto& c : cases) {
    // One word list per band, in the same order as bands.
    auto out = mergeBands(bands, {c.a, c.b});
    std::vector<std::string> got;
    for (auto& w : out) {
      got.push_back(w.Text + "@" + std::to_string(w.X) + "," + std::to_string(w.Y));
      // The centre has to move down together with Y; shifting only one of them would fail here for
      // words from the lower band.
      EXPECT_EQ(w.CY, w.Y + w.H / 2) << c.what;
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// ---- Cache ----------------------------------------------------------------------------------

TEST(Cache, KeyedBySha256AndBoundedToTheMostRecentlyUsed) {
  // The key is the raw digest, not hex text, hence the conversion before comparing.
  std::string k = Cache::keyOf("abc");
  EXPECT_EQ(hexLower(reinterpret_cast<const uint8_t*>(k.data()), k.size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Cache c;
  auto entry = [](int i) {
    Recognised r;
    r.text = "t" + std::to_string(i);
    r.table = true;
    r.words = {word(r.text, i, i, 10, 10)};
    return r;
  };
  // Fills the cache exactly to its limit, leaving entry 0 as the oldest.
  for (int i = 0; i < int(Cache::kEntries); ++i) c.put(Cache::keyOf(std::to_string(i)), entry(i));
  // A find counts as a use. Without this call the next put would drop "0" instead of "1".
  ASSERT_TRUE(c.find(Cache::keyOf("0")));  // used again: now the most recent
  c.put(Cache::keyOf("new"), entry(99));
  EXPECT_EQ(c.size(), Cache::kEntries);
  EXPECT_FALSE(c.find(Cache::keyOf("1"))) << "the least recently used goes first";
  auto zero = c.find(Cache::keyOf("0"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->text, "t0");
  ASSERT_EQ(zero->words.size(), 1u);
  EXPECT_EQ(zero->words[0].Text, "t0");
  EXPECT_TRUE(c.find(Cache::keyOf("new")));
  EXPECT_FALSE(c.find(Cache::keyOf("abc")));
}

// ---- The --ocr choice -----------------------------------------------------------------------

TEST(BuiltinChoice, BuiltinAndItsLanguagesOrACommand) {
  struct Case {
    const char* option;
    bool builtin;
    // The text after the colon comes back even when it is rejected; plain "builtin" gives jpn+eng.
    std::string langs;
    bool err;
  } cases[] = {
      {"builtin", true, "jpn+eng", false},
      {"  builtin  ", true, "jpn+eng", false},
      {"builtin:eng", true, "eng", false},
      {"builtin:jpn+eng+chi_sim", true, "jpn+eng+chi_sim", false},
      {"builtin:", true, "", true},
      {"builtin:../../tmp/x", true, "../../tmp/x", true},
      {"builtin:jpn++eng", true, "jpn++eng", true},
      {"builtin:jpn eng", true, "jpn eng", true},
      {"tesseract stdin stdout -l jpn+eng --psm 6 tsv", false, "", false},
      {"builtins", false, "", false},
      {"", false, "", false},
  };
  for (auto& c : cases) {
    auto got = parseBuiltin(c.option);
    // No value means the option is a command to run, so "builtins" is not taken as a misspelt
    // builtin. A bad language list still gives a value, with err set.
    ASSERT_EQ(got.has_value(), c.builtin) << c.option;
    if (!got) continue;
    EXPECT_EQ(got->langs, c.langs) << c.option;
    EXPECT_EQ(bool(got->err), c.err) << c.option;
  }
}

}  // namespace
}  // namespace orvik::ocr
