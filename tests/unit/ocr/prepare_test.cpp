// Preparing real screens for the built-in engine: small text is recognised, large text left
// alone, light-on-dark turned dark-on-light, and boxes mapped back to the picture's pixels.
// Real screenshots of GTK applications (tests/data/desktop) and the real engine.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <fstream>
#include <sstream>

#include "core/image.h"
#include "core/json.h"
#include "ocr/prepare.h"
#include "ocr/worker.h"
#include "vision/text_search.h"

namespace orvik::ocr {
namespace {

const std::string kDir = std::string(ORVIK_SOURCE_DIR) + "/tests/data/desktop/";

struct PixPtr {
  Pix* p = nullptr;
  explicit PixPtr(Pix* q) : p(q) {}
  ~PixPtr() { pixDestroy(&p); }
  PixPtr(const PixPtr&) = delete;
  PixPtr& operator=(const PixPtr&) = delete;
};

Pix* load(const std::string& name) { return pixRead((kDir + name).c_str()); }

Pix* clip(Pix* pix, int x, int y, int w, int h) {
  BOX* b = boxCreate(x, y, w, h);
  Pix* out = pixClipRectangle(pix, b, nullptr);
  boxDestroy(&b);
  return out;
}

TEST(UnscaleTable, BoxesCoverWhatTheyCoveredOnTheScaledPicture) {
  const std::string in =
      "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n"
      "1\t1\t0\t0\t0\t0\t0\t0\t2560\t1600\t-1\t\n"
      "5\t1\t1\t1\t1\t1\t21\t41\t30\t17\t96.1\tSave\n"
      "5\t1\t1\t1\t1\t2\t20\t40\t1\t1\t90\t.\n"
      "5\t1\t1\t1\t1\t3\tx\t40\t1\t1\t90\todd\n";
  const std::string want =
      "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n"
      "1\t1\t0\t0\t0\t0\t0\t0\t1280\t800\t-1\t\n"
      "5\t1\t1\t1\t1\t1\t10\t20\t16\t9\t96.1\tSave\n"  // [21, 51) -> [10, 26), [41, 58) -> [20, 29)
      "5\t1\t1\t1\t1\t2\t10\t20\t1\t1\t90\t.\n"
      "5\t1\t1\t1\t1\t3\tx\t40\t1\t1\t90\todd\n";  // not a number: left as read
  EXPECT_EQ(unscaleTable(in, 2), want);
  EXPECT_EQ(unscaleTable(in, 1), in);
  // Any column order: the header says where the boxes are.
  EXPECT_EQ(unscaleTable("text\ttop\tleft\theight\twidth\nab\t7\t8\t3\t3\n", 3), "text\ttop\tleft\theight\twidth\nab\t2\t2\t2\t2\n");
}

// A doubtful word that a second reading replaced leaves the table by its exact box; every other
// row, a line or block row with the same box and the header stay, byte for byte.
TEST(WithoutWords, DropsOnlyWordRowsOfExactlyTheGivenBoxes) {
  const std::string header =
      "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";
  const std::string line = "4\t1\t1\t1\t1\t0\t10\t20\t30\t12\t-1\t\n";
  const std::string cc = "5\t1\t1\t1\t1\t1\t10\t20\t30\t12\t41.5\tCc\n";
  const std::string save = "5\t1\t1\t1\t1\t2\t50\t20\t40\t12\t96.1\tSave\n";
  const std::string last = "5\t1\t1\t1\t1\t3\t95\t20\t9\t12\t70\t=";  // no end of line
  const std::string table = header + line + cc + save + last;
  struct Case {
    const char* what;
    std::vector<Rect> gone;
    std::string want;
  } cases[] = {
      {"nothing gone", {}, table},
      {"one word by its box; the line row of the same box stays", {{10, 20, 30, 12}}, header + line + save + last},
      {"a box one pixel off matches nothing", {{10, 20, 30, 13}, {51, 20, 40, 12}}, table},
      {"several, the last row too", {{50, 20, 40, 12}, {95, 20, 9, 12}}, header + line + cc},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutWords(table, c.gone), c.want) << c.what;
  // Any column order: the header says where the level and the box are.
  EXPECT_EQ(withoutWords("text\tleft\ttop\twidth\theight\tlevel\na\t1\t2\t3\t4\t5\nb\t1\t2\t3\t4\t4\n", {{1, 2, 3, 4}}),
            "text\tleft\ttop\twidth\theight\tlevel\nb\t1\t2\t3\t4\t4\n");
}

TEST(Prepare, SmallTextIsScaledLargeTextLeftAlone) {
  for (const char* name : {"galculator.png", "mousepad_file_menu.png", "pcmanfm.png"}) {
    PixPtr pix(load(name));
    ASSERT_TRUE(pix.p) << name;
    const int h = glyphHeight(pix.p);
    EXPECT_GT(h, 4) << name;
    EXPECT_LT(h, kSmallText) << name;
    EXPECT_EQ(scaleFor(h), 2) << name;
    // The same screen drawn three times larger (the stand-in's size of text) is not touched.
    PixPtr big(pixScale(pix.p, 3, 3));
    EXPECT_GE(glyphHeight(big.p), kSmallText) << name;
    Prepared p = prepare(big.p);
    EXPECT_EQ(p.pix, nullptr) << name;
    EXPECT_EQ(p.scale, 1);
  }
  PixPtr flat(pixCreate(200, 100, 8));
  pixSetAllArbitrary(flat.p, 200);
  EXPECT_EQ(glyphHeight(flat.p), 0);
  EXPECT_EQ(prepare(flat.p).pix, nullptr);
}

// A huge picture of small text is enlarged only as far as a decoded picture may be large: a
// screen of 4100x2100 would be 34 million pixels at twice its size.
TEST(Prepare, EnlargementStaysWithinTheImageBound) {
  PixPtr src(load("galculator.png"));
  ASSERT_TRUE(src.p);
  PixPtr grey(pixConvertTo8(src.p, 0));
  ASSERT_TRUE(grey.p);
  const int tw = pixGetWidth(grey.p), th = pixGetHeight(grey.p);
  PixPtr huge(pixCreate(4100, 2100, 8));
  for (int y = 0; y < 2100; y += th)
    for (int x = 0; x < 4100; x += tw) pixRasterop(huge.p, x, y, tw, th, PIX_SRC, grey.p, 0, 0);
  ASSERT_EQ(scaleFor(glyphHeight(huge.p)), 2);
  Prepared p = prepare(huge.p);
  EXPECT_EQ(p.scale, 1);
  EXPECT_EQ(p.pix, nullptr);
}

// Half the picture white text on black, half black text on white: prepared, both are dark
// text on a light ground.
TEST(Prepare, LightTextOnDarkIsInverted) {
  PixPtr pix(pixCreate(240, 60, 8));
  pixSetAllArbitrary(pix.p, 250);
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 120; ++x) pixSetPixel(pix.p, x, y, 20);
  for (int i = 0; i < 10; ++i)
    for (int y = 24; y < 33; ++y)
      for (int x = 0; x < 5; ++x) {
        pixSetPixel(pix.p, 8 + i * 10 + x, y, 235);   // light "glyphs" on the dark half
        pixSetPixel(pix.p, 128 + i * 10 + x, y, 30);  // dark ones on the light half
      }
  Prepared p = prepare(pix.p);
  ASSERT_NE(p.pix, nullptr);
  PixPtr out(p.pix.release());
  EXPECT_EQ(p.scale, 2);
  EXPECT_EQ(pixGetDepth(out.p), 8u);
  EXPECT_EQ(pixGetWidth(out.p), 480);
  auto at = [&](int x, int y) {
    l_uint32 v = 0;
    pixGetPixel(out.p, x, y, &v);
    return int(v);
  };
  EXPECT_GT(at(20, 10), 200);   // dark ground made light
  EXPECT_LT(at(2 * 10, 2 * 28), 60);   // its light glyph made dark
  EXPECT_GT(at(2 * 200, 10), 200);  // light ground kept
  EXPECT_LT(at(2 * 130, 2 * 28), 60);  // dark glyph kept
}

// Shapes the page layout left unread, grouped as a person would read them: a lone sign, the
// two strokes of "=", the letters and words of one label; not what a read word covers, not a
// frame, and a sign inside a frame still.
TEST(UnreadText, GroupsWhatNoWordCovers) {
  PixPtr bin(pixCreate(400, 100, 1));
  auto fill = [&](int x, int y, int w, int h) { pixRasterop(bin.p, x, y, w, h, PIX_SET, nullptr, 0, 0); };
  fill(10, 12, 5, 9);  // a word already read: "ab"
  fill(17, 12, 5, 9);
  fill(100, 12, 5, 9);  // a lone sign
  fill(150, 12, 8, 2);  // "="
  fill(150, 17, 8, 2);
  for (int x : {200, 207, 214, 227, 234}) fill(x, 12, 5, 9);  // "abc de": a gap of 8 between words
  fill(300, 12, 5, 9);                                        // 16 further on: a label of its own
  BOX* frame = boxCreate(330, 30, 60, 60);
  pixRenderBox(bin.p, frame, 1, L_SET_PIXELS);  // a button's frame ...
  boxDestroy(&frame);
  fill(357, 55, 5, 9);  // ... around its sign
  const std::vector<Rect> read = {{10, 12, 12, 9}};
  auto groups = unreadText(bin.p, read, 10, 10);
  ASSERT_EQ(groups.size(), 5u);
  auto is = [](const Rect& r, int x, int y, int w, int h) { return r.x == x && r.y == y && r.w == w && r.h == h; };
  EXPECT_TRUE(is(groups[0], 100, 12, 5, 9));
  EXPECT_TRUE(is(groups[1], 150, 12, 8, 7));
  EXPECT_TRUE(is(groups[2], 200, 12, 39, 9));
  EXPECT_TRUE(is(groups[3], 300, 12, 5, 9));
  EXPECT_TRUE(is(groups[4], 357, 55, 5, 9));
  // At most `limit`, the first ones in reading order.
  groups = unreadText(bin.p, read, 10, 2);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_TRUE(is(groups[1], 150, 12, 8, 7));
  EXPECT_TRUE(unreadText(bin.p, read, 0, 10).empty());
}

class RealScreens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_ = new tesseract::TessBaseAPI;
    if (api_->Init(nullptr, "eng", tesseract::OEM_DEFAULT) != 0) {
      delete api_;
      api_ = nullptr;
      return;
    }
    api_->SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    api_->SetVariable("debug_file", "/dev/null");
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    if (!api_) GTEST_SKIP() << "tesseract's English model is not installed";
  }
  static Json names() {
    std::ifstream f(kDir + "names.json");
    std::stringstream ss;
    ss << f.rdbuf();
    return Json::parse(ss.str());
  }
  static tesseract::TessBaseAPI* api_;
};
tesseract::TessBaseAPI* RealScreens::api_ = nullptr;

// The mousepad File menu: grey (disabled) items, items with ellipses and accelerators, the
// selected item white on blue. Every name is found inside its control's box, in the pixels
// of the picture given (a crop at an odd offset, so that a box not mapped back shows).
TEST_F(RealScreens, MenuNamesAreReadInsideTheirControls) {
  PixPtr pix(load("mousepad_file_menu.png"));
  ASSERT_TRUE(pix.p);
  const int ox = 317, oy = 165;
  PixPtr crop(clip(pix.p, ox, oy, 320, 385));
  auto [ok, table] = readWords(*api_, crop.p);
  ASSERT_TRUE(ok) << table;
  auto words = vision::parseTSV(table).words;
  int found = 0, total = 0;
  std::string missed;
  const Json all = names();
  for (auto& e : all["mousepad_file_menu.png"]) {
    std::string name = e[0];
    int x = int(e[1]) - ox, y = int(e[2]) - oy, w = e[3], h = e[4];
    if (x < 0 || y < 0 || x + w > 320 || y + h > 385) continue;
    ++total;
    auto hits = vision::FindName(words, name, false);
    if (!hits.empty() && hits[0].CX >= x && hits[0].CX < x + w && hits[0].CY >= y && hits[0].CY < y + h) ++found;
    else missed += " " + name;
  }
  EXPECT_GE(total, 18);
  EXPECT_GE(found, total - 1) << "missed:" << missed;
}

// A word's box hugs its ink in the original pixels: mapped back from the scaled picture
// without drift (each edge within 2 pixels of the glyphs' own extent).
TEST_F(RealScreens, BoxesAreMappedBackExactly) {
  PixPtr pix(load("pcmanfm.png"));
  ASSERT_TRUE(pix.p);
  const int ox = 321, oy = 168;
  PixPtr crop(clip(pix.p, ox, oy, 400, 60));  // menu bar and location bar
  auto [ok, table] = readWords(*api_, crop.p);
  ASSERT_TRUE(ok) << table;
  auto words = vision::parseTSV(table).words;
  PixPtr grey(pixConvertRGBToLuminance(crop.p));
  int checked = 0;
  for (const auto& w : words) {
    if (w.Text != "Bookmarks" && w.Text != "Tools" && w.Text != "Help") continue;
    // The ink (dark pixels) around the word.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    for (int y = std::max(0, w.Y - 4); y < std::min(60, w.Y + w.H + 4); ++y)
      for (int x = std::max(0, w.X - 3); x < std::min(400, w.X + w.W + 3); ++x) {
        l_uint32 v = 0;
        pixGetPixel(grey.p, x, y, &v);
        if (v < 110) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    ASSERT_GE(x1, 0) << w.Text;
    EXPECT_NEAR(w.X, x0, 2) << w.Text;
    EXPECT_NEAR(w.Y, y0, 2) << w.Text;
    EXPECT_NEAR(w.X + w.W - 1, x1, 2) << w.Text;
    EXPECT_NEAR(w.Y + w.H - 1, y1, 2) << w.Text;
    ++checked;
  }
  EXPECT_EQ(checked, 3) << table;
}

// What the page layout of one uniform block leaves unread on a real screen: signs alone on
// galculator's buttons (one read as a dash by the engine, one whose case only its height
// tells), the column headers of pcmanfm's list in their framed cells, a browser's push button.
// Each is found by its exact name, inside its control (the grounding score's screens). The
// same screen as a device streams it (JPEG at quality 80): the codec's ringing around a lone
// glyph made the engine spell it twice or as another sign ("C" as "Cc", "5" as "a", "7" as
// "th").
TEST_F(RealScreens, LoneSignsAndFramedLabelsAreRead) {
  const Json all = names();
  struct Case {
    const char* screen;
    int jpegQuality;  // 0: the picture as it is
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"side_by_side.png", 0, {"C", "/", "5", "=", "Places", "Name", "Description", "Size", "Modified", "PNG image"}},
      {"order_form.png", 0, {"Submit order"}},
      {"side_by_side.png", 80, {"C", "3", "5", "7", "=", "Places", "Modified"}},
  };
  for (const auto& c : cases) {
    PixPtr pix(load(c.screen));
    ASSERT_TRUE(pix.p) << c.screen;
    if (c.jpegQuality > 0) {
      std::ifstream f(kDir + c.screen, std::ios::binary);
      std::stringstream png;
      png << f.rdbuf();
      auto img = decodeImage(png.str());
      ASSERT_TRUE(img) << c.screen;
      auto jpeg = encodeJPEG(*img, c.jpegQuality);
      ASSERT_TRUE(jpeg) << c.screen;
      pixDestroy(&pix.p);
      pix.p = pixReadMem(reinterpret_cast<const l_uint8*>(jpeg->data()), jpeg->size());
      ASSERT_TRUE(pix.p) << c.screen;
    }
    auto [ok, table] = readWords(*api_, pix.p);
    ASSERT_TRUE(ok) << table;
    auto words = vision::parseTSV(table).words;
    for (const auto& name : c.names) {
      const Json* box = nullptr;
      for (const auto& e : all[c.screen])
        if (e[0] == name) box = &e;
      ASSERT_NE(box, nullptr) << name;
      const int x = (*box)[1], y = (*box)[2], w = (*box)[3], h = (*box)[4];
      auto hits = vision::FindName(words, name, true);
      ASSERT_FALSE(hits.empty()) << c.screen << " (JPEG " << c.jpegQuality << "): " << name;
      EXPECT_TRUE(hits[0].CX >= x && hits[0].CX < x + w && hits[0].CY >= y && hits[0].CY < y + h)
          << c.screen << " (JPEG " << c.jpegQuality << "): " << name << " at " << hits[0].CX << "," << hits[0].CY;
    }
  }
}

}  // namespace
}  // namespace orvik::ocr
