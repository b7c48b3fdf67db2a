// Perception on a real desktop (tools/desktop/desktop.sh as an X11 device of the stand-in,
// driven through a real `serve` with the built-in engine): GTK controls found by name through
// the text layer, and an `act` that types into a focused field whose caret blinks settles.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "integration/desktop/desktop_it.h"
#include "integration/registry/agent_sim.h"
#include "support/process.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {


bool haveDesktop() {
  auto r = runProc({"/bin/sh", "-c",
                    "command -v Xvfb && command -v openbox && command -v mousepad && command -v galculator && "
                    "command -v dbus-daemon && test -x /usr/libexec/at-spi-bus-launcher && "
                    "test -f /usr/share/tesseract-ocr/5/tessdata/eng.traineddata"});
  return r.status == 0;
}

std::string chromium() {
  auto r = runProc({"/bin/sh", "-c", "command -v chromium || command -v chromium-browser"});
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return r.status == 0 ? s : "";
}

class DesktopPerception : public DesktopSuite<DesktopPerception> {
 public:
  static constexpr const char* kDevice = "271828183";
  static constexpr const char* kPass = "424243";
  static bool available() { return haveDesktop(); }
  static std::vector<std::string> agentArgs() { return {"--ocr", "builtin:eng"}; }
  static std::vector<std::string> agentEnv() { return {}; }

 protected:
  void SetUp() override {
    if (!haveDesktop()) GTEST_SKIP() << "the desktop's packages or tesseract's English model are missing";
    ASSERT_FALSE(sid_.empty());
  }
  static Json post(const std::string& what, const Json& body) {
    auto r = agent_->call("POST", "/sessions/" + sid_ + "/" + what, dumpCompact(body), 60000ms);
    EXPECT_EQ(r.status, 200) << what << ": " << r.body;
    return bodyJson(r);
  }
  static Json elements() {
    Json j = post("elements", Json{{"timeout_ms", 5000}});
    return j.contains("items") ? j["items"] : Json::array();
  }
};

// Controls of GTK applications found by their names through the recognised text: the text
// layer's point lies inside the control's box as the accessibility tree reports it.
TEST_F(DesktopPerception, GtkControlsAreReadByName) {
  startApp({"galculator"}, "galculator");
  ASSERT_TRUE(post("wait", Json{{"settle_ms", 400}})["settled"]);
  struct Case {
    const char* name;
    const char* role;
  } cases[] = {{"Calculator", "menu"}, {"Edit", "menu"},          {"Help", "menu"},         {"sqrt", "toggle button"},
               {"AC", "toggle button"}, {"MS", "toggle button"}, {"7", "toggle button"}};
  Json items;
  ASSERT_TRUE(eventually([&] { return (items = elements()).size() > 20; }, 20000ms)) << items;
  int found = 0;
  std::string missed;
  for (const auto& c : cases) {
    const Json* el = nullptr;
    for (auto& e : items)
      if (str(e, "name") == c.name && str(e, "role") == c.role) el = &e;
    ASSERT_NE(el, nullptr) << c.name << " is not in the element list: " << items;
    Json probe = post("probe", Json{{"text", c.name}});
    bool in = false;
    for (auto& l : probe["layers"])
      if (str(l, "layer") == "text" && l.value("found", false)) {
        int64_t x = integer(l, "x"), y = integer(l, "y");
        in = x >= integer(*el, "x") && x < integer(*el, "x") + integer(*el, "w") && y >= integer(*el, "y") &&
             y < integer(*el, "y") + integer(*el, "h");
      }
    if (in) ++found;
    else missed += std::string(" ") + c.name + ": " + dumpCompact(probe["layers"]);
  }
  EXPECT_EQ(found, int(std::size(cases))) << missed << "\nread: " << post("text", Json::object())["text"];
}

// Chromium's caret blinks every 530 ms, shorter than the quiet period: every settle wait used
// to run to its limit. Typing into the focused field now settles.
TEST_F(DesktopPerception, TypingIntoAFocusedFieldSettles) {
  const std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed";
  const std::string page = dir_ + "/form.html";
  std::ofstream(page) << "<!doctype html><body style='font-family:sans-serif'><h3>Order</h3>"
                         "<label>Name <input id=n autofocus></label></body>";
  startApp({browser, "--no-sandbox", "--no-first-run", "--disable-gpu", "--user-data-dir=" + dir_ + "/chromium",
            "--window-position=0,0", "--window-size=900,600", "file://" + page},
           "chromium");
  // Loaded and focused: wait until the field shows a caret (the page stops changing but for it).
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < 3; ++i) {
    Json a = post("act", Json{{"inputs", Json::array({Json{{"type", "text"}, {"text", "abc"}}})}, {"settle_ms", 600}});
    EXPECT_EQ(a["settled"], true) << a;
    EXPECT_LT(integer(a, "waited_ms"), 15000) << a;
  }
}

}  // namespace
