// Text search over recognised words and name scoring: the OCR table parser, squash, lines,
// FindText, norm and nameScore.
#include <gtest/gtest.h>

#include "vision/text_search.h"

namespace orvik::vision {
namespace {

Word word(std::string text, int x, int y, int w, int h, double conf = 90) {
  Word wd;
  wd.Text = std::move(text);
  wd.X = x;
  wd.Y = y;
  wd.W = w;
  wd.H = h;
  wd.CX = x + w / 2;
  wd.CY = y + h / 2;
  wd.Conf = conf;
  return wd;
}

TEST(ParseTSV, TesseractTable) {
  const std::string out =
      "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n"
      "1\t1\t0\t0\t0\t0\t0\t0\t800\t600\t-1\t\n"
      "5\t1\t1\t1\t1\t1\t10\t20\t41\t13\t96.5\t Save \n"
      "5\t1\t1\t1\t1\t2\t60\t21\t30\t12\t29.9\tnoise\n"
      "5\t1\t1\t1\t1\t3\t95\t20\t22\t14\t30\tas\n"
      "5\t1\t1\t1\t1\t4\t120\t20\t22\t14\t-1\tfile\n";
  auto p = parseTSV(out);
  ASSERT_TRUE(p.table);
  ASSERT_EQ(p.words.size(), 3u);  // empty text, and 29.9 below 30, dropped
  const Word& s = p.words[0];
  EXPECT_EQ(s.Text, "Save");
  EXPECT_EQ(s.X, 10);
  EXPECT_EQ(s.Y, 20);
  EXPECT_EQ(s.W, 41);
  EXPECT_EQ(s.H, 13);
  EXPECT_EQ(s.CX, 30);
  EXPECT_EQ(s.CY, 26);
  EXPECT_EQ(s.Conf, 96.5);
  EXPECT_EQ(p.words[1].Text, "as");
  EXPECT_EQ(p.words[1].Conf, 30);
  EXPECT_EQ(p.words[2].Conf, -1);
}

TEST(ParseTSV, Variants) {
  struct Case {
    const char* name;
    std::string out;
    bool table;
    size_t words;
    double firstConf;
    int firstX;
  };
  const Case cases[] = {
      {"columns in another order", "text\theight\tconf\twidth\ttop\tleft\nOK\t10\t88\t20\t5\t7\n", true, 1, 88, 7},
      {"no conf column", "left\ttop\twidth\theight\ttext\n1\t2\t3\t4\thi\n", true, 1, -1, 1},
      {"CR LF line ends", "left\ttop\twidth\theight\tconf\ttext\r\n3\t2\t3\t4\t91\thi\r\n", true, 1, 91, 3},
      {"conf that does not parse", "left\ttop\twidth\theight\tconf\ttext\n1\t2\t3\t4\tabc\thi\n", true, 1, -1, 1},
      {"infinite conf", "left\ttop\twidth\theight\tconf\ttext\n1\t2\t3\t4\tinf\thi\n", true, 1, -1, 1},
      {"plus sign", "left\ttop\twidth\theight\tconf\ttext\n+4\t2\t3\t4\t+45\thi\n", true, 1, 45, 4},
      {"bad coordinates are 0", "left\ttop\twidth\theight\ttext\nx\t2\t3\t4\thi\n", true, 1, -1, 0},
      {"short row without text", "left\ttop\twidth\theight\ttext\n1\t2\t3\n", true, 0, 0, 0},
      {"missing height", "left\ttop\twidth\ttext\n1\t2\t3\thi\n", false, 0, 0, 0},
      {"plain text", "Hello world\n", false, 0, 0, 0},
      {"empty", "", false, 0, 0, 0},
      {"header only", "left\ttop\twidth\theight\ttext", true, 0, 0, 0},
      {"padded header names", " left \ttop\twidth\theight\t text\n1\t2\t3\t4\thi\n", true, 1, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parseTSV(c.out);
    EXPECT_EQ(p.table, c.table);
    ASSERT_EQ(p.words.size(), c.words);
    if (c.words) {
      EXPECT_EQ(p.words[0].Conf, c.firstConf);
      EXPECT_EQ(p.words[0].X, c.firstX);
    }
  }
}

TEST(Squash, LowerCasesAndDropsUnicodeSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"Save As", "saveas"},
      {"ÀÉÎÕÜ Ÿ", "àéîõüÿ"},
      {"ĀĹŁŊŽ", "āĺłŋž"},
      {"ΑΒΓ ΣΩ Ά", "αβγσωά"},
      {"ПРИВЕТ Ёж", "приветёж"},
      {"ＡＢＣ", "ａｂｃ"},
      {"a\u3000b\u00a0c\td\u2003e\u0085f", "abcdef"},
      {std::string("x\xff") + "y", "x\uFFFDy"},
      {"ß ẞ", "ßß"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(squash(in), want) << in;
  EXPECT_EQ(lowerRune(U'İ'), U'i');
  EXPECT_EQ(lowerRune(U'ı'), U'ı');
  EXPECT_EQ(lowerRune(U'×'), U'×');
}

TEST(FindText, WordsAndPhrases) {
  const std::vector<Word> words = {
      word("OK", 10, 10, 20, 12, 90),       word("Bookmark", 50, 10, 60, 12, 80),
      word("Save", 10, 40, 30, 12, 90),     word("changes", 45, 41, 50, 12, 70),
      word("far", 10, 80, 20, 10, 50),      word("away", 35, 95, 30, 10, 50),
  };
  // Case-insensitive containment: ok matches OK and Bookmark.
  auto ok = FindText(words, "ok", false);
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0].X, 10);
  EXPECT_EQ(ok[1].X, 50);
  EXPECT_DOUBLE_EQ(ok[0].Score, 0.9);
  // Exact: only a word equal byte for byte.
  EXPECT_TRUE(FindText(words, "ok", true).empty());
  auto exact = FindText(words, " OK ", true);
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].X, 10);
  // Two words on one line: one hit over both boxes, the space removed before comparing.
  auto phrase = FindText(words, "Save Changes", false);
  ASSERT_EQ(phrase.size(), 1u);
  EXPECT_EQ(phrase[0].X, 10);
  EXPECT_EQ(phrase[0].Y, 40);
  EXPECT_EQ(phrase[0].W, 85);
  EXPECT_EQ(phrase[0].H, 13);
  EXPECT_EQ(phrase[0].CX, 52);
  EXPECT_EQ(phrase[0].CY, 46);
  EXPECT_DOUBLE_EQ(phrase[0].Score, 0.8);
  // Lines further apart than half the first word's height plus 2 are not joined.
  EXPECT_TRUE(FindText(words, "far away", false).empty());
  EXPECT_TRUE(FindText(words, "   ", false).empty());
  EXPECT_TRUE(FindText({}, "ok", false).empty());
  EXPECT_TRUE(FindText(words, "save changes", true).empty());  // exact never joins words
}

// A control's name of several words is recognised word by word: asked for exactly, it is
// found over the words of one line that are its words byte for byte, and nowhere else.
TEST(FindName, ExactNameOfSeveralWords) {
  const std::vector<Word> words = {word("Submit", 48, 307, 64, 15), word("order", 118, 307, 48, 15),
                                   word("PNG", 466, 540, 28, 10),   word("image", 498, 539, 40, 14),
                                   word("Submit", 10, 400, 64, 15), word("Order", 80, 400, 48, 15)};
  auto hits = FindName(words, "Submit order", true);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].X, 48);
  EXPECT_EQ(hits[0].W, 118);
  EXPECT_EQ(FindName(words, " PNG  image ", true).size(), 1u);
  EXPECT_TRUE(FindName(words, "submit order", true).empty());  // case counts
  EXPECT_TRUE(FindName(words, "order PNG", true).empty());     // not one line
  EXPECT_TRUE(FindName(words, "Submit ord", true).empty());    // whole words only
}

// The same sign read twice (a button's sign, and a frame's rounded edge the engine took for
// one): the best-read word first, before words that merely contain it. A word read twice
// keeps the reading order (a menu's "New" above "New Window").
TEST(FindName, BestReadWholeWordFirst) {
  const std::vector<Word> words = {word("==", 5, 5, 20, 10, 95), word("=", 96, 421, 24, 11, 78),
                                   word("=", 318, 363, 9, 5, 90)};
  auto hits = FindName(words, "=", true);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].X, 318);
  EXPECT_EQ(hits[1].X, 96);
  hits = FindName(words, "=", false);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].X, 318);
  EXPECT_EQ(hits[2].X, 5);
  const std::vector<Word> menu = {word("New", 10, 10, 30, 12, 80), word("New", 10, 30, 30, 12, 96),
                                  word("Window", 45, 30, 50, 12, 96)};
  hits = FindName(menu, "New", true);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Y, 10);
}

TEST(FindText, OverlappingOccurrencesEachHit) {
  const std::vector<Word> line = {word("a", 0, 0, 10, 10), word("a", 12, 0, 10, 10),
                                  word("a", 24, 0, 10, 10)};
  auto hits = FindText(line, "aa", false);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].X, 0);
  EXPECT_EQ(hits[0].W, 22);
  EXPECT_EQ(hits[1].X, 12);
  EXPECT_EQ(hits[1].W, 22);
}

TEST(FindText, MissingConfidenceScoresMinusOneHundredth) {
  auto hits = FindText({word("Next", 0, 0, 10, 10, -1)}, "next", false);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_DOUBLE_EQ(hits[0].Score, -0.01);
}

TEST(GroupLines, OpensLinesInOrderAndSortsByX) {
  const std::vector<Word> words = {word("b", 50, 10, 10, 10), word("x", 0, 40, 10, 10),
                                   word("a", 5, 12, 10, 10), word("y", 30, 43, 10, 10)};
  auto lines = groupLines(words);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0].size(), 2u);
  EXPECT_EQ(lines[0][0].Text, "a");
  EXPECT_EQ(lines[0][1].Text, "b");
  EXPECT_EQ(lines[1][0].Text, "x");
  // A nonsensical negative height must not stall the grouping.
  auto odd = groupLines({word("n", 0, 0, 10, -20), word("m", 0, 0, 10, 10)});
  EXPECT_EQ(odd.size(), 2u);
}

TEST(Word, JsonInDeclaredOrder) {
  EXPECT_EQ(dumpCompact(word("Go", 1, 2, 3, 4, 96.5).toJson()),
            R"({"text":"Go","x":1,"y":2,"w":3,"h":4,"cx":2,"cy":4,"conf":96.5})");
  EXPECT_EQ(dumpCompact(word("Go", 1, 2, 3, 4, -1).toJson()),
            R"({"text":"Go","x":1,"y":2,"w":3,"h":4,"cx":2,"cy":4,"conf":-1})");
}

TEST(NameScore, Table) {
  struct Case {
    const char* name;
    const char* query;
    bool exact;
    double want;
  };
  const Case cases[] = {
      {"Save", "save", false, 1},
      {"Save as…", "save", false, 0.92},
      {"Autosave", "save", false, 0.92},
      {"Unsaved changes", "save", false, 4 * 0.85 / 15},
      {"Open", "save", false, 0},
      {"save file", "  Save   File ", false, 1},
      {"Save as…", "save", true, 0},
      {"SAVE", "save", true, 1},
      {"", "save", false, 0},
      {"Save", " \t ", false, 0},
      {"ＳＡＶＥ", "ｓａｖｅ", false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(nameScore(c.name, c.query, c.exact), c.want) << c.name << " / " << c.query;
  }
  // With a threshold of 0.5 the containment match alone would not pass.
  EXPECT_LT(nameScore("Unsaved changes", "save", false), 0.5);
}

// Names as applications write them: mnemonics, trailing blanks, ellipses and accelerators do
// not stand between the agent's query and the control.
TEST(NameScore, NamesAsApplicationsWriteThem) {
  struct Case {
    const char* name;
    const char* query;
    bool exact;
    double want;
  };
  const Case cases[] = {
      {"_Save", "Save", false, 1},
      {"_Save", "Save", true, 1},
      {"&Save", "save", true, 1},
      {"Save  ", "Save", true, 1},
      {"Save As…", "Save As", false, 1},
      {"Save As…", "Save As", true, 1},
      {"Save _As...", "save as", true, 1},
      {"Save As…", "Save", false, 0.92},  // still only a prefix: "Save" itself wins over it
      {"Save  Ctrl+S", "Save", false, 1},
      {"Save\tCtrl+S", "Save", true, 1},
      {"Save Ctrl+S", "Save", true, 1},
      {"Zoom _In  Ctrl++", "Zoom In", true, 1},
      {"Undo  Shift+Ctrl+Z", "undo", true, 1},
      {"Move to Trash  Delete", "Move to Trash", true, 1},
      {"Reload (F5)", "Reload", true, 1},
      {"名前を付けて保存(_A)...", "名前を付けて保存", true, 1},
      {"Quit ⌘Q", "Quit", true, 1},
      // The agent may write the name as the device does.
      {"_Save", "_Save", true, 1},
      {"Save As…", "Save As…", true, 1},
      {"Save", "Save As…", false, 0},
      // Not accelerators or mnemonics: they stay part of the name.
      {"Version 2", "Version", true, 0},
      {"Press F5", "Press", true, 0},
      {"Part  A", "Part", true, 0},
      {"Tom & Jerry", "tom jerry", true, 0},
      {"Tom && Jerry", "Tom & Jerry", true, 1},
      {"snake__case", "snake_case", true, 1},
      {"Wi-Fi  on", "Wi-Fi", true, 0},
      {"…", "…", true, 1},
      {"...", "Save", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(nameScore(c.name, c.query, c.exact), c.want) << c.name << " / " << c.query;
  }
}

TEST(PlainName, KeepsCaseAndInnerBlanks) {
  EXPECT_EQ(plainName("  Save _As…  "), "Save As");
  EXPECT_EQ(plainName("Open Recent  Ctrl+Shift+O"), "Open Recent");
  EXPECT_EQ(plainName("Print Preview"), "Print Preview");
  EXPECT_EQ(plainName(" \t "), "");
}

// The text layer looks for what the screen shows: a label "Save As…" reads as "Save As...",
// a mnemonic is drawn as an underline, not as "_".
TEST(FindName, FallsBackToThePlainName) {
  const std::vector<Word> words = {word("Save", 10, 10, 40, 12), word("As...", 55, 10, 35, 12),
                                   word("_File_", 10, 40, 40, 12)};
  auto hits = FindName(words, "Save As…", false);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].X, 10);
  EXPECT_EQ(hits[0].W, 80);
  EXPECT_TRUE(FindText(words, "Save As…", false).empty());
  // The query as given wins when it is on the screen.
  hits = FindName(words, "_File_", true);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Y, 40);
  EXPECT_TRUE(FindName(words, "Open…", false).empty());
  // The control's own label before a longer word that contains it (a window title).
  const std::vector<Word> menu = {word("/home/Documents/notes.txt", 100, 2, 200, 10), word("Document", 30, 20, 60, 10)};
  hits = FindName(menu, "Document", false);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Y, 20);
  EXPECT_EQ(FindText(menu, "Document", false)[0].Y, 2);
  // "Open…" read as "Open.…" is still the whole word, before "Open Recent".
  const std::vector<Word> items = {word("Open.…", 10, 10, 45, 12), word("Open", 10, 30, 33, 12),
                                   word("Recent", 50, 30, 45, 12)};
  hits = FindName(items, "Open…", false);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].Y, 10);
}

TEST(Norm, CollapsesWhiteSpaceAndLowerCases) {
  EXPECT_EQ(norm("  Save\t\u3000 File  "), "save file");
  EXPECT_EQ(norm(""), "");
  EXPECT_EQ(norm(" \n "), "");
  EXPECT_EQ(norm("ÉCOLE  Ünï"), "école ünï");
}

}  // namespace
}  // namespace orvik::vision
