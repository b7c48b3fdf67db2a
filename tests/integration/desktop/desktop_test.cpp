// A real Linux desktop (tools/desktop/desktop.sh: Xvfb, openbox, the accessibility bus) as an
// X11 device of the stand-in, driven through a real `serve`: real applications read what was
// typed, clicked and copied.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/image.h"
#include "core/json.h"
#include "integration/desktop/desktop_it.h"
#include "integration/registry/agent_sim.h"
#include "support/process.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {

constexpr const char* kOcr = "tesseract stdin stdout -l eng --psm 11 tsv";

std::string script() { return desktopScript(); }

bool haveDesktop() {
  auto r = runProc({"/bin/sh", "-c",
                    "command -v Xvfb && command -v openbox && command -v xterm && command -v mousepad && "
                    "command -v galculator && command -v xclip && command -v xdotool && command -v dbus-daemon && "
                    "test -x /usr/libexec/at-spi-bus-launcher"});
  return r.status == 0;
}

std::string trim(std::string s) { return trimEnd(std::move(s)); }

// The KEY=value lines a desktop wrote, as environment entries.
std::vector<std::string> desktopEnv(const std::string& dir) {
  std::ifstream f(dir + "/desktop.env");
  std::vector<std::string> env;
  for (std::string line; std::getline(f, line);)
    if (line.find('=') != std::string::npos) env.push_back(line);
  return env;
}

// Processes of this user whose environment carries the desktop's mark.
std::vector<pid_t> markedProcesses(const std::string& dir) {
  std::string id;
  for (auto& e : desktopEnv(dir))
    if (e.rfind("ORVIK_DESKTOP_ID=", 0) == 0) id = e;
  std::vector<pid_t> out;
  if (id.empty()) return out;
  auto r = runProc({"/bin/sh", "-c", "grep -lzxs '" + id + "' /proc/[0-9]*/environ || true"});
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto a = line.find("/proc/"), b = line.find("/environ");
    if (a == 0 && b != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(line.substr(6, b - 6))));
  }
  return out;
}

const Json* findItem(const Json& items, const std::string& name, const std::string& role = "") {
  if (!items.is_array()) return nullptr;
  for (auto& e : items)
    if (str(e, "name") == name && (role.empty() || str(e, "role") == role)) return &e;
  return nullptr;
}

class Desktop : public DesktopSuite<Desktop> {
 public:
  static constexpr const char* kDevice = "271828182";
  static constexpr const char* kPass = "424242";
  static bool available() { return haveDesktop(); }
  static std::vector<std::string> agentArgs() { return {"--ocr", kOcr}; }
  static std::vector<std::string> agentEnv() { return {"OMP_THREAD_LIMIT=1"}; }

 protected:
  void SetUp() override {
    if (!haveDesktop()) GTEST_SKIP() << "the desktop's packages are not installed (scripts/setup)";
    ASSERT_FALSE(sid_.empty());
  }

  static RunResult inDesktop(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 20s) {
    return runProc(argv, desktopEnv(dir_), limit);
  }
  static Json elements(bool all = false) {
    auto r = agent_->post("/sessions/" + sid_ + "/elements", dumpCompact(Json{{"all", all}, {"timeout_ms", 5000}}));
    EXPECT_EQ(r.status, 200) << r.body;
    Json j = bodyJson(r);
    return j.contains("items") ? j["items"] : Json::array();
  }
  // The element list once `pred` holds for it (the last list seen otherwise).
  template <class P>
  static Json elementsWhen(P pred, std::chrono::milliseconds limit = 20s) {
    Json items;
    eventually([&] { return pred(items = elements()); }, limit);
    return items;
  }
  static HttpResult input(const Json& in) { return agent_->post("/sessions/" + sid_ + "/input", dumpCompact(in)); }
};

// Text typed through serve reaches the application character for character: ASCII, Japanese
// (no key of the keyboard map has them) and accented letters, across several lines.
TEST_F(Desktop, TypesUnicodeTextIntoMousepadWithoutLosingCharacters) {
  startApp({"mousepad"}, "mousepad");
  auto focusedText = [](const Json& items) {
    for (auto& e : items)
      if (str(e, "role") == "text" && boolOr(e, "focus", false)) return true;
    return false;
  };
  ASSERT_TRUE(focusedText(elementsWhen(focusedText))) << "mousepad's text view never had the focus";
  const std::vector<std::string> lines = {
      "Plain ASCII: The quick brown fox jumps over 13 lazy dogs! (x+y)*2 = {a; b} ~ @#$%",
      "日本語の入力テスト:東京都港区、カタカナとひらがなを混ぜる。",
      "Accents: café naïve résumé Zürich São Paulo Ærø œuvre ñandú",
      "混在 mixed: ÅÄÖ åäö 漢字かな ASCII again 0123456789",
  };
  std::string want;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string s = lines[i] + (i + 1 < lines.size() ? "\n" : "");
    want += s;
    auto r = input(Json{{"type", "text"}, {"text", s}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string got;
  bool same = eventually(
      [&] {
        for (auto& e : elements())
          if (str(e, "role") == "text" && boolOr(e, "focus", false)) got = str(e, "value");
        return got == want;
      },
      30s);
  EXPECT_TRUE(same) << "typed:\n" << want << "\nmousepad has:\n" << got;
  // Leave the window empty for the tests after this one.
  input(Json{{"type", "keys"}, {"codes", Json::array({"ControlLeft", "KeyA"})}});
  input(Json{{"type", "key"}, {"code", "Delete"}});
}

// An element named on the screen is clicked through act; the application shows the result.
TEST_F(Desktop, ClicksGalculatorButtonsByTheirElementNames) {
  startApp({"galculator"}, "galculator");
  Json items = elementsWhen([](const Json& it) { return findItem(it, "7") && findItem(it, "="); });
  ASSERT_TRUE(findItem(items, "7")) << dumpCompact(items);
  // The display: galculator's one text element, "0" at the start.
  auto display = [](const Json& it) -> std::string {
    for (auto& e : it)
      if (str(e, "role") == "text" && e.contains("value") && findItem(it, "sqrt")) return str(e, "value");
    return "";
  };
  ASSERT_EQ(display(items), "0") << dumpCompact(items);
  Json steps = Json::array();
  for (const char* b : {"7", "+", "8", "="})
    steps.push_back(Json{{"type", "click"}, {"text", b}, {"exact", true}, {"delay_ms", 150}});
  auto r = agent_->post("/sessions/" + sid_ + "/act", dumpCompact(Json{{"inputs", steps}}));
  ASSERT_EQ(r.status, 200) << r.body;
  Json after = elementsWhen([&](const Json& it) { return display(it) == "15"; }, 10s);
  EXPECT_EQ(display(after), "15") << dumpCompact(after);
}

// Clipboard both ways with non-ASCII text, served and read in-process: the stand-in leaves no
// helper process behind.
TEST_F(Desktop, ClipboardBothWaysWithNonAsciiText) {
  const std::string toDesktop = "クリップボード → ünïcödé ✓ line";
  auto r = agent_->post("/sessions/" + sid_ + "/clipboard", dumpCompact(Json{{"text", toDesktop}}));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = inDesktop({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, 5s).out;
        return seen == toDesktop;
      },
      5s))
      << seen;

  const std::string fromDesktop = "από το xclip: 漢字 Ωmega";
  auto set = inDesktop({"/bin/sh", "-c", "printf '%s' '" + fromDesktop + "' | xclip -selection clipboard -i"});
  ASSERT_EQ(set.status, 0) << set.err;
  std::string back;
  EXPECT_TRUE(eventually(
      [&] {
        auto g = agent_->get("/sessions/" + sid_ + "/clipboard");
        back = str(bodyJson(g), "text");
        return back == fromDesktop;
      },
      5s))
      << back;
  EXPECT_TRUE(childrenOf(sim_->proc.pid).empty()) << "the stand-in started a helper process";
}

// A watch cursor makes the session busy; leaving it ends that. The window's cursor comes from
// its old font name, as most X applications ask for it: the theme's picture, without a name.
TEST_F(Desktop, WatchCursorIsReportedBusy) {
  startApp({"xterm", "-class", "BusyTerm", "-geometry", "20x4+1000+20", "-xrm", "*pointerShape: watch"}, "BusyTerm");
  auto shape = [] { return str(bodyJson(agent_->get("/sessions/" + sid_)).value("cursor", Json::object()), "shape"); };
  auto cursorAt = [](int x, int y) { return input(Json{{"type", "move"}, {"x", x}, {"y", y}}).status == 200; };
  // Where is that window? Its process's element list is empty (xterm has no accessibility), so
  // ask the window manager.
  auto geo = inDesktop({"/bin/sh", "-c", "xdotool getwindowgeometry --shell $(xdotool search --class BusyTerm | tail -n1)"});
  ASSERT_EQ(geo.status, 0) << geo.err;
  int x = 0, y = 0, w = 0, h = 0;
  std::istringstream in(geo.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
    if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
    if (line.rfind("WIDTH=", 0) == 0) w = std::stoi(line.substr(6));
    if (line.rfind("HEIGHT=", 0) == 0) h = std::stoi(line.substr(7));
  }
  ASSERT_GT(w, 0);
  ASSERT_TRUE(cursorAt(x + w / 2, y + h / 2));
  EXPECT_TRUE(eventually([&] { return shape() == "busy"; }, 5s)) << shape();
  ASSERT_TRUE(cursorAt(x + w / 2, y + h + 150));
  EXPECT_TRUE(eventually([&] { return shape() != "busy" && !shape().empty(); }, 5s)) << shape();
}

// An element's box is where the screen shows it: the text read inside a menu's box is the
// menu's name.
TEST_F(Desktop, ElementBoxesHoldTheirDrawnLabels) {
  if (!findItem(elements(), "Document", "menu")) startApp({"mousepad"}, "mousepad");
  Json items = elementsWhen([](const Json& it) { return findItem(it, "Document", "menu") != nullptr; });
  const Json* menu = findItem(items, "Document", "menu");
  ASSERT_TRUE(menu) << dumpCompact(items);
  int x = int(integer(*menu, "x")), y = int(integer(*menu, "y")), w = int(integer(*menu, "w")),
      h = int(integer(*menu, "h"));
  ASSERT_GT(w, 10);
  ASSERT_GT(h, 5);
  // Read the whole screen: the word must come back inside the box.
  Json req = Json::object();
  auto r = agent_->post("/sessions/" + sid_ + "/text", dumpCompact(req));
  ASSERT_EQ(r.status, 200) << r.body;
  Json words = bodyJson(r).value("words", Json::array());
  bool inside = false;
  for (auto& wd : words) {
    if (str(wd, "text") != "Document") continue;
    int cx = int(integer(wd, "x") + integer(wd, "w") / 2), cy = int(integer(wd, "y") + integer(wd, "h") / 2);
    inside = cx >= x && cx < x + w && cy >= y && cy < y + h;
  }
  EXPECT_TRUE(inside) << "box " << dumpCompact(*menu) << " words " << dumpCompact(words);
}

// Stopping a desktop ends everything started for it (X server, buses, applications and their
// children, a clipboard daemon that left its group) and nothing else.
TEST(DesktopScript, StopEndsEveryProcessItStartedAndNothingElse) {
  if (!haveDesktop()) GTEST_SKIP() << "the desktop's packages are not installed (scripts/setup)";
  const std::string dir = makeTempDir() + "/d";
  auto r = runProc({script(), "start", dir}, {}, 60s);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(runProc({script(), "run", dir, "--", "xterm", "-e", "sh", "-c", "sleep 300 & sleep 300"}).status, 0);
  ASSERT_EQ(runProc({script(), "run", dir, "--", "sh", "-c", "printf x | xclip -selection clipboard -i; sleep 300"}).status, 0);
  // A process of ours that is not the desktop's.
  Proc bystander = spawnProc({"/bin/sleep", "300"});
  std::vector<pid_t> before;
  ASSERT_TRUE(eventually([&] { return (before = markedProcesses(dir)).size() >= 8; }, 10s)) << before.size();
  auto st = runProc({script(), "stop", dir}, {}, 30s);
  EXPECT_EQ(st.status, 0) << st.err;
  for (pid_t p : before) {
    std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Gone, or a zombie its parent has not reaped yet.
    EXPECT_TRUE(line.empty() || line.find(") Z ") != std::string::npos) << "still running: " << line;
  }
  EXPECT_TRUE(markedProcesses(dir).empty());
  EXPECT_EQ(kill(bystander.pid, 0), 0) << "stop ended a process that was not the desktop's";
}

}  // namespace
