// Computer actions and action batches against a real `serve` and the stand-in device: a caller
// that leaves stops its action at once with every held key and button let go, requests beyond
// the bounds are refused before anything is sent, coordinates and distances stay on the frame
// with or without the model's picture, and a request with a picture waits for the first frame.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/text.h"
#include "integration/hostile_limits/limits_it.h"
#include "integration/templates/perception_it.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPass = "246802";

class Actions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new Sim(startSim());
    agent_ = new Agent(startAgent({"--server", sim_->url}));
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete sim_;
  }
  void SetUp() override {
    static int n = 0;
    dev_ = strf("73%07d", ++n);
    putDevice(*sim_, deviceConfig(dev_, "Limits", "windows", 1280, 800, kPass));
    sid_ = openWithFrame(*agent_, dev_, kPass);
    ASSERT_FALSE(sid_.empty());
  }
  uint64_t mark() const { return simEventsNext(*sim_, dev_); }
  HttpResult computer(const std::string& body) const {
    return agent_->call("POST", "/sessions/" + sid_ + "/computer", body, 40s);
  }
  std::vector<Json> inputs(uint64_t since, size_t want) const {
    std::vector<Json> out;
    eventually(
        [&] {
          out.clear();
          for (auto& e : deviceInputs(*sim_, dev_, since)) out.push_back(e.msg);
          return out.size() >= want;
        },
        3000ms);
    return out;
  }

  static Sim* sim_;
  static Agent* agent_;
  std::string dev_, sid_;
};
Sim* Actions::sim_ = nullptr;
Agent* Actions::agent_ = nullptr;

std::string repeated(const std::string& item, int n, const char* sep) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? sep : "") + item;
  return out;
}

std::string dragPath(int points) {
  std::string p;
  for (int i = 0; i < points; ++i) p += strf("%s{\"x\":%d,\"y\":%d}", i ? "," : "", 10 + i % 600, 10 + i % 300);
  return p;
}

// Each request is cut off by its caller while the device is in the middle of it. Afterwards the
// device receives nothing but the releases of what was held, and those at once; every key and
// button that went down came up.
TEST_F(Actions, ACallerThatLeavesStopsTheActionAndReleasesWhatItHeld) {
  constexpr auto kNotice = 20ms;
  struct Case {
    const char* name;
    std::string route;
    std::string body;
  } cases[] = {
      {"key action of 64 chords", "computer", R"({"action":"key","text":")" + repeated("ctrl+shift+a", 64, " ") + R"("})"},
      {"hold_key of 100 s", "computer", R"({"action":"hold_key","text":"shift","duration":100})"},
      {"drag through 1,000 points", "computer", R"({"type":"drag","path":[)" + dragPath(1000) + "]}"},
      {"click with a held modifier in a list", "computer",
       R"({"actions":[)" + repeated(R"({"type":"click","x":5,"y":5,"keys":["SHIFT"]})", 150, ",") + "]}"},
      {"act batch of chords", "act", R"({"inputs":[)" + repeated(R"({"type":"keys","codes":["ControlLeft","KeyC"]})", 200, ",") + "]}"},
      {"input of one long chord", "input",
       R"({"type":"keys","codes":[)" + repeated(R"("ShiftLeft","KeyA","KeyB","KeyC")", 100, ",") + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t since = mark();
    int fd = connectTo(agent_->addr);
    ASSERT_GE(fd, 0);
    sendAll(fd, jsonRequest(*agent_, "/sessions/" + sid_ + "/" + c.route, c.body));
    // Under way: the device has begun to receive it.
    ASSERT_TRUE(eventually([&] { return !deviceInputs(*sim_, dev_, since).empty(); }, 5000ms));
    std::this_thread::sleep_for(400ms);
    auto leftAt = SteadyClock::now();
    close(fd);
    std::this_thread::sleep_for(1500ms);
    auto got = deviceInputs(*sim_, dev_, since);
    std::map<std::string, int> held;  // key code or "button N" → presses minus releases
    SteadyClock::duration lastAfter{};
    for (const auto& e : got) {
      std::string t = str(e.msg, "t");
      std::string what = t[0] == 'k' ? str(e.msg, "code") : "button " + std::to_string(integer(e.msg, "b"));
      if (t == "kd" || t == "md") ++held[what];
      if (t == "ku" || t == "mu") --held[what];
      if (e.at > leftAt) {
        // The program learns from its socket that the caller left, a moment after the close;
        // what it sends in that moment is the rest of the chord it was in. After that, only
        // releases.
        if (e.at > leftAt + kNotice)
          EXPECT_TRUE(t == "ku" || t == "mu") << "sent after the caller left: " << e.msg.dump();
        lastAfter = std::max(lastAfter, e.at - leftAt);
      }
    }
    for (const auto& [what, n] : held) EXPECT_EQ(n, 0) << what << " left pressed";
    // Without the caller the action ends within its current pause (30 ms; 100 s for hold_key).
    EXPECT_LT(lastAfter, 100ms);
    std::printf("%s: %zu messages, the last %.1f ms after the caller left\n", c.name, got.size(),
                std::chrono::duration<double, std::milli>(lastAfter).count());
  }
}

// Requests beyond the bounds are refused whole: a clear 400 and nothing sent.
TEST_F(Actions, RequestsBeyondTheBoundsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string body;
    const char* msg;
  } cases[] = {
      {R"({"action":"key","text":")" + repeated("a", 65, " ") + R"("})", "text のキーの組は 64 個までです"},
      {R"({"action":"key","text":")" + repeated("ctrl+a", 2000, " ") + R"("})", "text のキーの組は 64 個までです"},
      {R"({"actions":[{"action":"key","text":"a"},{"action":"key","text":")" + repeated("b", 65, " ") + R"("}]})",
       "actions[1]: text のキーの組は 64 個までです"},
      {R"({"type":"drag","path":[)" + dragPath(1001) + "]}", "path の点は 1000 個までです"},
      {R"({"actions":[{"type":"wait","duration":60},{"type":"wait","duration":41}]})",
       "actions の duration の合計は 100 秒までです"},
      {R"({"actions":[{"action":"hold_key","text":"shift","duration":70},{"action":"wait","duration":31}]})",
       "actions の duration の合計は 100 秒までです"},
  };
  uint64_t since = mark();
  for (const auto& c : cases) {
    auto r = computer(c.body);
    EXPECT_EQ(r.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(r.header("X-Error-Code"), "bad_request") << c.body.substr(0, 80);
    EXPECT_EQ(str(bodyJson(r), "error"), c.msg) << c.body.substr(0, 80);
  }
  // At the bound itself: taken.
  auto r = computer(R"({"actions":[{"type":"wait","duration":0},{"action":"key","text":")" + repeated("a", 64, " ") +
                    R"("}],"settle_ms":50})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto got = inputs(since, 128);
  EXPECT_EQ(got.size(), 128u);
}

// Coordinates and wheel distances beyond the frame, with and without the model's picture, reach
// the device as the nearest point of the frame and the largest wheel distance.
TEST_F(Actions, CoordinatesAndDistancesStayOnTheFrame) {
  const std::string half = R"("screen":{"width":640,"height":400},"settle_ms":50)";
  struct Case {
    std::string body;
    std::vector<const char*> messages;
  } cases[] = {
      {R"({"type":"move","x":1e15,"y":-1e15,"settle_ms":50})", {R"({"t":"mm","x":1279,"y":0})"}},
      {R"({"type":"move","x":-9.3e18,"y":9.3e18,"settle_ms":50})", {R"({"t":"mm","x":0,"y":799})"}},
      {R"({"action":"mouse_move","coordinate":[18446744073709551616,-9223372036854775808],"settle_ms":50})",
       {R"({"t":"mm","x":1279,"y":0})"}},
      {R"({"action":"mouse_move","coordinate":[1e300,-1e300],)" + half + "}", {R"({"t":"mm","x":1279,"y":0})"}},
      {R"({"type":"move","x":1279.9,"y":799.9,"settle_ms":50})", {R"({"t":"mm","x":1279,"y":799})"}},
      {R"({"type":"scroll","x":5,"y":6,"scroll_x":1e300,"scroll_y":-1e300,"settle_ms":50})",
       {R"({"dx":1000,"dy":-1000,"t":"wh","x":5,"y":6})"}},
      {R"({"type":"scroll","x":-1e15,"y":1e15,"scroll_x":0,"scroll_y":300,)" + half + "}",
       {R"({"dx":0,"dy":3,"t":"wh","x":0,"y":799})"}},
      {R"({"type":"click","x":1e15,"y":1e15,"settle_ms":50})",
       {R"({"t":"mm","x":1279,"y":799})", R"({"b":0,"t":"md","x":1279,"y":799})", R"({"b":0,"t":"mu","x":1279,"y":799})"}},
  };
  for (const auto& c : cases) {
    uint64_t since = mark();
    auto r = computer(c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    auto got = inputs(since, c.messages.size());
    ASSERT_EQ(got.size(), c.messages.size()) << c.body;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], Json::parse(c.messages[i])) << c.body << " #" << i;
  }

  // Zoom regions: the still asked of the device lies on the frame.
  struct Zoom {
    std::string body;
    int x, y, w, h;
  } zooms[] = {
      {R"({"action":"zoom","region":[-1e15,-1e15,100,100],"settle_ms":50})", 0, 0, 100, 100},
      {R"({"action":"zoom","region":[-1e300,-1e300,1e300,1e300],"settle_ms":50})", 0, 0, 1280, 800},
      {R"({"action":"zoom","region":[1200,700,9e18,9e18],"settle_ms":50})", 1200, 700, 80, 100},
      {R"({"action":"zoom","region":[-1e15,-1e15,320,200],)" + half + "}", 0, 0, 640, 400},
  };
  for (const auto& z : zooms) {
    uint64_t since = mark();
    auto r = computer(z.body);
    ASSERT_EQ(r.status, 200) << z.body << ": " << r.body.substr(0, 200);
    auto still = ctrlMessages(*sim_, dev_, since, "still");
    ASSERT_EQ(still.size(), 1u) << z.body;
    EXPECT_EQ(integer(still[0], "x"), z.x) << z.body;
    EXPECT_EQ(integer(still[0], "y"), z.y) << z.body;
    EXPECT_EQ(integer(still[0], "w"), z.w) << z.body;
    EXPECT_EQ(integer(still[0], "h"), z.h) << z.body;
  }
  auto outside = computer(R"({"action":"zoom","region":[2000,2000,3000,3000]})");
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(str(bodyJson(outside), "error"), "region の幅と高さは 1 以上です");
}

// A request with the model's picture, sent before the session's first frame has come, waits
// for it instead of refusing at once; its coordinates are then mapped onto that frame.
TEST_F(Actions, AComputerRequestBeforeTheFirstFrameWaitsForIt) {
  std::string dev = "75" + dev_.substr(2);  // a device of its own, whose images never complete at first
  putDevice(*sim_, deviceConfig(dev, "Late", "windows", 1280, 800, kPass));
  setDeviceFaults(*sim_, dev, Json::parse(R"({"flood_partials":true})"));  // images that never complete
  std::string sid = openSession(*agent_, dev, kPass);
  ASSERT_FALSE(sid.empty());
  ASSERT_EQ(agent_->get("/sessions/" + sid + "/frame").status, 503);  // no frame yet
  uint64_t since = simEventsNext(*sim_, dev);
  HttpResult r;
  std::thread caller([&] {
    r = agent_->call("POST", "/sessions/" + sid + "/computer",
                     R"({"action":"left_click","coordinate":[320,200],"screen":{"width":640,"height":400},"settle_ms":50})", 30s);
  });
  std::this_thread::sleep_for(700ms);
  setDeviceFaults(*sim_, dev, Json::object());
  ASSERT_EQ(simCall(*sim_, "POST", "/_sim/devices/" + dev + "/frame").status, 200);
  caller.join();
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<Json> got;
  for (auto& e : deviceInputs(*sim_, dev, since)) got.push_back(e.msg);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], Json::parse(R"({"t":"mm","x":640,"y":400})"));
}

}  // namespace
