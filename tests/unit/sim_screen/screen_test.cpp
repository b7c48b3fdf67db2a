// The stand-in device's screen: input changes what is drawn and what the elements say, the
// picture is deterministic, and its text is readable by a real OCR command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "sim/screen.h"

using nlohmann::json;
using orvik::sim::Screen;
using orvik::sim::ScreenConfig;

namespace {

// Fields other than busy_ms keep the ScreenConfig defaults. A test that waits for the Work button
// to finish passes a shorter period than 1500.
ScreenConfig desktop(int busyMs = 1500) {
  ScreenConfig c;
  c.busy_ms = busyMs;
  return c;
}

// The first element with this name in the full listing; fails the test when there is none.
json elementNamed(const Screen& s, const std::string& name) {
  // The first argument asks for containers as well, and a limit of 0 leaves the list uncut, so a
  // search by name covers both controls and containers.
  json all = s.elements(true, true, 0);
  for (const json& e : all["items"])
    if (e["name"] == name) return e;
  // ADD_FAILURE records the failure and carries on, which a function returning a value needs,
  // since the ASSERT macros return void. The caller then gets an empty object, and reading a
  // number or bool from it throws, which also ends the test.
  ADD_FAILURE() << "no element named " << name;
  return json::object();
}

// The status label: the one text element besides the two fixed labels.
json statusElement(const Screen& s) {
  json some = s.elements(false, true, 0);
  // The label is found by ruling out the two fixed ones, because its own text is what changes.
  // Another fixed text element listed ahead of it would be returned here instead.
  for (const json& e : some["items"])
    if (e["role"] == "text" && e["name"] != "Name:" && e["name"] != "日本語のテキスト") return e;
  ADD_FAILURE() << "no status label";
  return json::object();
}

// Moves first, so the cursor is at the point as well, then presses and releases button 0 at the
// same coordinates.
void clickAt(Screen& s, int x, int y) {
  s.applyInput({{"t", "mm"}, {"x", x}, {"y", y}});
  s.applyInput({{"t", "md"}, {"b", 0}, {"x", x}, {"y", y}});
  s.applyInput({{"t", "mu"}, {"b", 0}, {"x", x}, {"y", y}});
}

// Reads the element's box at the time of the call and clicks its middle: x 100 with w 81 gives
// 140.
void click(Screen& s, const std::string& name) {
  json e = elementNamed(s, name);
  clickAt(s, e["x"].get<int>() + e["w"].get<int>() / 2, e["y"].get<int>() + e["h"].get<int>() / 2);
}

}  // namespace

TEST(SimScreen, EachButtonSetsItsOwnStatusText) {
  struct Case {
    const char* button;
    const char* status;
  } cases[] = {{"OK", "Clicked OK"},          {"Cancel", "Cancelled"},   {"Save", "Saved"},
               {"Save as…", "Saved as copy"}, {"保存する", "保存しました"}, {"Delete", "Ready"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // A new screen for each button, so that "Ready" is the starting text and no earlier click can
    // supply the expected status.
    Screen s(desktop());
    EXPECT_EQ(statusElement(s)["name"], "Ready");
    uint64_t before = s.version();
    click(s, c.button);
    EXPECT_EQ(statusElement(s)["name"], c.status);
    if (std::string(c.button) == "Delete") {
      EXPECT_FALSE(elementNamed(s, "Delete")["enabled"].get<bool>());
      // Equality here covers the move, the press and the release together.
      EXPECT_EQ(s.version(), before) << "a disabled button changes nothing";
    } else {
      EXPECT_GT(s.version(), before);
      EXPECT_TRUE(elementNamed(s, c.button)["focus"].get<bool>());
    }
  }
}

TEST(SimScreen, ClickNeedsPressAndReleaseOnTheSameWidget) {
  Screen s(desktop());
  json ok = elementNamed(s, "OK"), cancel = elementNamed(s, "Cancel");
  // The first key names a position and the second the matching size, so "x" with "w" gives the
  // horizontal centre and "y" with "h" the vertical one.
  auto centre = [](const json& e, const char* a, const char* b) { return e[a].get<int>() + e[b].get<int>() / 2; };
  // Pressed on OK, released on Cancel: neither acts.
  s.applyInput({{"t", "md"}, {"b", 0}, {"x", centre(ok, "x", "w")}, {"y", centre(ok, "y", "h")}});
  s.applyInput({{"t", "mu"}, {"b", 0}, {"x", centre(cancel, "x", "w")}, {"y", centre(cancel, "y", "h")}});
  EXPECT_EQ(statusElement(s)["name"], "Ready");
  // The right button does not click; a press and release without coordinates acts at the cursor.
  s.applyInput({{"t", "mm"}, {"x", centre(ok, "x", "w")}, {"y", centre(ok, "y", "h")}});
  s.applyInput({{"t", "md"}, {"b", 2}});
  s.applyInput({{"t", "mu"}, {"b", 2}});
  EXPECT_EQ(statusElement(s)["name"], "Ready");
  // Nothing has moved the cursor since the move onto OK, so a left press and release without
  // coordinates lands there.
  s.applyInput({{"t", "md"}, {"b", 0}});
  s.applyInput({{"t", "mu"}, {"b", 0}});
  EXPECT_EQ(statusElement(s)["name"], "Clicked OK");
  EXPECT_EQ(s.cursorX(), centre(ok, "x", "w"));
  // Coordinates far outside the screen are clamped to its edge and hit nothing.
  s.applyInput({{"t", "mm"}, {"x", -5e12}, {"y", 1e12}});
  // Both values sent are far beyond a 32-bit int, so they have to be limited before any conversion
  // to one. The last valid row is height - 1, not height.
  EXPECT_EQ(s.cursorX(), 0);
  EXPECT_EQ(s.cursorY(), s.height() - 1);
}

TEST(SimScreen, TypingEditsTheFieldValue) {
  Screen s(desktop());
  EXPECT_TRUE(elementNamed(s, "Name")["focus"].get<bool>()) << "the only field starts focused";
  uint64_t v0 = s.version();
  // The space after \x01 ends the hex escape and is also part of the text: only the control
  // character may disappear from the value.
  s.applyInput({{"t", "text"}, {"s", "héllo\x01 日本"}});
  EXPECT_EQ(elementNamed(s, "Name")["value"], "héllo 日本") << "control characters are dropped";
  EXPECT_GT(s.version(), v0);
  s.applyInput({{"t", "kd"}, {"code", "Backspace"}});
  s.applyInput({{"t", "ku"}, {"code", "Backspace"}});
  // The removed character takes three bytes in UTF-8, so deleting a single byte would leave a
  // broken string.
  EXPECT_EQ(elementNamed(s, "Name")["value"], "héllo 日") << "Backspace removes one whole code point";
  s.applyInput({{"t", "kd"}, {"code", "KeyA"}});  // other keys are ignored
  s.applyInput({{"t", "kd"}, {"code", "Enter"}});
  // Enter copies the field's value into the status. The missing "a" also shows that a key press
  // alone types nothing; characters arrive through "text" events.
  EXPECT_EQ(statusElement(s)["name"], "Entered: héllo 日");
  // Typing still goes to the only field after focus moved to a button.
  click(s, "OK");
  s.applyInput({{"t", "text"}, {"s", "!"}});
  EXPECT_EQ(elementNamed(s, "Name")["value"], "héllo 日!");
  // Backspace on an empty field and an empty text leave the version alone.
  Screen e(desktop());
  uint64_t v1 = e.version();
  e.applyInput({{"t", "kd"}, {"code", "Backspace"}});
  e.applyInput({{"t", "text"}, {"s", ""}});
  // A text event without "s" counts as empty text, not as an error.
  e.applyInput({{"t", "text"}});
  EXPECT_EQ(e.version(), v1);
}

TEST(SimScreen, WorkIsBusyForItsPeriodThenDone) {
  // The checks up to and including the first tick have to run within these 300 ms.
  Screen s(desktop(300));
  EXPECT_EQ(s.cursorShape(), "default");
  click(s, "Work");
  uint64_t busyVersion = s.version();
  EXPECT_EQ(s.cursorShape(), "busy");
  EXPECT_EQ(statusElement(s)["name"], "Working…");
  EXPECT_FALSE(elementNamed(s, "Work")["enabled"].get<bool>());
  click(s, "Work");  // disabled while working: does not restart the period
  s.tick();
  EXPECT_EQ(s.cursorShape(), "busy") << "the period is not over yet";
  // Bounds the wait: if the period never ended, the loop would stop after 5 s and the expectations
  // below would fail instead of the test hanging.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (s.cursorShape() == "busy" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.tick();
  }
  EXPECT_EQ(s.cursorShape(), "default");
  EXPECT_EQ(statusElement(s)["name"], "Done");
  EXPECT_TRUE(elementNamed(s, "Work")["enabled"].get<bool>());
  EXPECT_GT(s.version(), busyVersion);
}

TEST(SimScreen, RenderIsDeterministic) {
  Screen a(desktop()), b(desktop());
  std::vector<uint8_t> fresh = a.renderRGB();
  // Three bytes per pixel with no row padding. The cast makes the multiplication run in size_t
  // rather than int.
  ASSERT_EQ(fresh.size(), size_t(a.width()) * a.height() * 3);
  EXPECT_EQ(fresh, b.renderRGB());

  // Moving the pointer draws nothing; the same state draws the same pixels.
  uint64_t v = a.version();
  a.applyInput({{"t", "mm"}, {"x", 10}, {"y", 10}});
  EXPECT_EQ(a.version(), v);
  EXPECT_EQ(a.renderRGB(), fresh);

  a.applyInput({{"t", "text"}, {"s", "a"}});
  std::vector<uint8_t> typed = a.renderRGB();
  // Without this check, a renderer that ignored the field would pass the restore check below.
  EXPECT_NE(typed, fresh);
  a.applyInput({{"t", "kd"}, {"code", "Backspace"}});
  EXPECT_EQ(a.renderRGB(), fresh) << "typing then deleting restores the picture";

  click(a, "OK");
  click(b, "OK");
  // Screen a has been typed into and cleared while b has not, so equal pictures show that only the
  // current state counts, not the path to it.
  EXPECT_EQ(a.renderRGB(), b.renderRGB());
  EXPECT_NE(a.renderRGB(), fresh);
}

TEST(SimScreen, ElementsDescribeWhatIsDrawn) {
  struct Case {
    const char* platform;
    int w, h;
    const char* src;
  } cases[] = {{"windows", 1280, 800, "uia"}, {"android", 540, 960, "a11y"}, {"linux", 1024, 768, "atspi"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    ScreenConfig cfg;
    cfg.platform = c.platform, cfg.width = c.w, cfg.height = c.h;
    Screen s(cfg);
    json all = s.elements(true, true, 0), some = s.elements(false, true, 0);
    EXPECT_EQ(all["sources"], json::array({c.src}));
    EXPECT_EQ(all["notes"], json::array());
    EXPECT_GT(all["items"].size(), some["items"].size()) << "containers only with all";
    std::set<std::string> names;
    for (const json& e : all["items"]) {
      names.insert(e["name"].get<std::string>());
      EXPECT_EQ(e["src"], c.src);
      EXPECT_GE(e["x"].get<int>(), 0);
      EXPECT_GE(e["y"].get<int>(), 0);
      // The right and bottom edges are exclusive, so x + w may equal the width: at 540 wide, an
      // element at x 500 can be up to 40 wide.
      EXPECT_LE(e["x"].get<int>() + e["w"].get<int>(), c.w) << e.dump();
      EXPECT_LE(e["y"].get<int>() + e["h"].get<int>(), c.h) << e.dump();
    }
    for (const char* n : {"Orvik Sample", "OK", "Cancel", "Save", "Save as…", "Work", "Name", "保存する",
                          "日本語のテキスト", "Delete", "Ready", "Item 1", "Item 4"})
      EXPECT_TRUE(names.count(n)) << n;

    // Cutting the list at 3 must be reported by one note, whereas the uncut listing above has
    // none.
    json cut = s.elements(false, true, 3);
    EXPECT_EQ(cut["items"].size(), 3u);
    EXPECT_EQ(cut["notes"].size(), 1u);
  }
}

TEST(SimScreen, WheelOverTheListScrollsIt) {
  Screen s(desktop());
  json first = elementNamed(s, "Item 1");
  // This point is fixed before scrolling. Rows move beneath it, so the same coordinates later hit
  // a different item.
  int x = first["x"].get<int>() + 20, y = first["y"].get<int>() + 10;
  uint64_t v = s.version();
  s.applyInput({{"t", "wh"}, {"dx", 0}, {"dy", 3}});  // pointer is not over the list
  EXPECT_EQ(s.version(), v);
  s.applyInput({{"t", "wh"}, {"dx", 0}, {"dy", 120}, {"x", x}, {"y", y}});
  EXPECT_GT(s.version(), v);
  json top = s.elements(false, true, 0)["items"];
  // The first list item in the listing is taken as the top visible row. After the scroll that is
  // Item 4, three rows further down.
  auto it = std::find_if(top.begin(), top.end(), [](const json& e) { return e["role"] == "list item"; });
  ASSERT_NE(it, top.end());
  EXPECT_EQ((*it)["name"], "Item 4");
  clickAt(s, x, y);
  EXPECT_EQ(statusElement(s)["name"], "Selected Item 4");
  // The click above left the pointer over the list, so these events need no coordinates.
  for (int i = 0; i < 20; ++i) s.applyInput({{"t", "wh"}, {"dy", -3}});  // clamps at the top
  EXPECT_EQ(elementNamed(s, "Item 1")["y"], first["y"]);
}

TEST(SimScreen, OddSizesStayBoundedAndListOnlyWhatFits) {
  struct Case {
    // The first case is out of range both ways, 64 is the lowest height accepted below, and
    // 300x200 is a small valid size.
    int w, h;
  } cases[] = {{100000, -5}, {64, 64}, {300, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    ScreenConfig cfg;
    cfg.width = c.w, cfg.height = c.h;
    Screen s(cfg);
    EXPECT_LE(s.width(), 4096);
    EXPECT_GE(s.height(), 64);
    EXPECT_EQ(s.renderRGB().size(), size_t(s.width()) * s.height() * 3);
    json all = s.elements(true, true, 0);
    for (const json& e : all["items"]) {
      EXPECT_GT(e["w"].get<int>(), 0) << e.dump();
      EXPECT_GT(e["h"].get<int>(), 0) << e.dump();
      // Compared with the screen's own size, not the requested one, because the constructor may
      // have limited it.
      EXPECT_LE(e["x"].get<int>() + e["w"].get<int>(), s.width()) << e.dump();
      EXPECT_LE(e["y"].get<int>() + e["h"].get<int>(), s.height()) << e.dump();
    }
    // No expectation follows these inputs; they only have to run without crashing or throwing at
    // this size.
    s.applyInput({{"t", "text"}, {"s", "still works"}});
    clickAt(s, 10, 10);
  }
}

// Real tesseract reads the rendered button text where the element list says the button is.
TEST(SimScreen, TesseractReadsButtonText) {
  Screen s(desktop());
  std::vector<uint8_t> rgb = s.renderRGB();
  std::string path = ::testing::TempDir() + "sim_screen_" + std::to_string(getpid()) + ".ppm";
  {
    // The inner block closes the stream, so the whole picture is flushed to disk before tesseract
    // reads it.
    std::ofstream out(path, std::ios::binary);
    // Binary PPM: size, maximum value 255, one newline, then raw RGB bytes, the layout renderRGB
    // already returns.
    out << "P6\n" << s.width() << " " << s.height() << "\n255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
  }
  // Mode 11 looks for scattered text in no particular order, which suits separate button labels,
  // and tsv gives one row per word with its box. If the time limit is hit, timeout exits nonzero
  // and the rc check fails.
  std::string cmd = "timeout 60 tesseract stdin stdout -l eng --psm 11 tsv < '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string tsv;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) tsv.append(buf, n);
  int rc = pclose(p);
  // Removed before rc is checked, since a failed ASSERT leaves the test at once.
  std::remove(path.c_str());
  ASSERT_EQ(rc, 0) << "tesseract failed";

  json cancel = elementNamed(s, "Cancel");
  int bx = cancel["x"], by = cancel["y"], bw = cancel["w"], bh = cancel["h"];
  bool found = false;
  std::istringstream lines(tsv);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> col;
    std::istringstream cells(line);
    for (std::string c; std::getline(cells, c, '\t');) col.push_back(c);
    // Columns 6 to 9 hold left, top, width and height, and column 11 the text. Rows for pages,
    // blocks and lines have empty text, which getline drops, leaving 11 cells, so the size check
    // must come first.
    if (col.size() < 12 || col[11] != "Cancel") continue;
    int cx = std::stoi(col[6]) + std::stoi(col[8]) / 2, cy = std::stoi(col[7]) + std::stoi(col[9]) / 2;
    // One match whose centre lies inside the button is enough; the same word read elsewhere does
    // no harm.
    found = found || (cx >= bx && cx < bx + bw && cy >= by && cy < by + bh);
  }
  EXPECT_TRUE(found) << tsv;
}
