// Computer-use actions in both SDK shapes through the real `serve` against the stand-in device:
// the messages the device received, coordinates mapped from the picture the model saw, refusals
// that send nothing, screenshots in model space, and where the time went.
#include <gtest/gtest.h>

#include <thread>

#include "core/image.h"
#include "core/text.h"
#include "integration/templates/perception_it.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {

// Both the device registration and the session opening use this passcode, so SetUp gets a session
// only while the two agree. The wrong_passcode case further down breaks the match on purpose by
// opening its device with 000000.
constexpr const char* kPass = "135790";

// The simulator and the agent process are shared by the whole suite, while each test gets its own
// device and session. Events are read per device, so one test's input cannot show up in another's.
// The agent's log is shared, and a test that searches it must first note where its own part
// begins.
class Computer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The simulator has to be up first, because the agent is started with its URL.
    sim_ = new Sim(startSim());
    agent_ = new Agent(startAgent({"--server", sim_->url}));
  }
  static void TearDownTestSuite() {
    // Teardown runs in the reverse order of startup, so the agent never outlives the server it was
    // pointed at.
    delete agent_;
    delete sim_;
  }
  void SetUp() override {
    // GoogleTest builds a new fixture object for each test, so the counter is static to keep
    // growing between them. The first test gets 720000001, the second 720000002: nine digits with
    // the prefix 72, which leaves 73 and 74 free for the extra devices of the error test.
    static int n = 0;
    dev_ = strf("72%07d", ++n);
    // The device must be registered before the session is opened. The size 1280×800 is what the
    // expected coordinates and picture sizes in the tests are worked out from.
    putDevice(*sim_, deviceConfig(dev_, "Computer", "windows", 1280, 800, kPass));
    sid_ = openWithFrame(*agent_, dev_, kPass);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // session id in its paths.
    ASSERT_FALSE(sid_.empty());
  }

  // Posts a raw body to this test's session and returns the answer unchecked, so the same helper
  // serves both accepted and refused requests.
  HttpResult computer(const std::string& body) const {
    return agent_->call("POST", "/sessions/" + sid_ + "/computer", body, 40s);
  }
  // Take the mark before sending a request: it is the number of the device's next event, and
  // inputs() then leaves out whatever came earlier.
  uint64_t mark() const { return simEventsNext(*sim_, dev_); }
  // The input messages the device received since `since`, once at least `want` are there.
  std::vector<Json> inputs(uint64_t since, size_t want, std::chrono::milliseconds limit = 3000ms) const {
    // The result of the wait is not reported. When the limit passes first, the caller gets
    // whatever has arrived, possibly fewer than `want`, and has to check the size itself. A limit
    // of 0 ms is for callers that have already slept and want the present state.
    std::vector<Json> out;
    eventually(
        [&] {
          // Every poll reads the events again from `since`, so without this clear the messages of
          // earlier polls would be counted twice.
          out.clear();
          Json ev = simEvents(*sim_, dev_, since);
          for (auto& e : ev["events"])
            if (str(e, "kind") == "input") out.push_back(e["msg"]);
          return out.size() >= want;
        },
        limit);
    return out;
  }

  // Static because SetUpTestSuite runs before any fixture object exists, and because the processes
  // must outlive the object made for each test.
  static Sim* sim_;
  static Agent* agent_;
  std::string dev_, sid_;
};
// Static members that are not inline need one definition outside the class.
Sim* Computer::sim_ = nullptr;
Agent* Computer::agent_ = nullptr;

// Bodies of both shapes with the messages they must produce. "H" marks a body that carries the
// half-size picture (640×400 for the 1280×800 device), so every position doubles.
TEST_F(Computer, ActionsOfBothShapesReachTheDevice) {
  // This is a run of JSON members, not a whole object: each body puts a comma before it and a
  // closing brace after it. The short settle keeps the many cases quick, and 50 ms is enough here
  // because only the messages sent are compared.
  const std::string half = R"("screen":{"width":640,"height":400},"settle_ms":50,"timeout_ms":3000)";
  // The expected messages are listed in sending order. Keys go up in the reverse order of going
  // down, and a held modifier encloses the whole action. A triple click is one move and three
  // down/up pairs, seven messages in all. A click without a coordinate sends no move and no x or
  // y. The point [639.9,399.9] doubles to 1279.8,799.8 and ends at the last pixel, 1279,799. A
  // scroll_y of 300 becomes dy 3, while scroll_amount 2 is dy 2 directly.
  struct Case {
    std::string body;
    std::vector<const char*> messages;
  } cases[] = {
      // The computer tool's actions.
      {R"({"action":"left_click","coordinate":[100,50],)" + half + "}",
       {R"({"t":"mm","x":200,"y":100})", R"({"b":0,"t":"md","x":200,"y":100})", R"({"b":0,"t":"mu","x":200,"y":100})"}},
      {R"({"action":"left_click","coordinate":[100.9,20],"settle_ms":50})",  // device pixels, truncated
       {R"({"t":"mm","x":100,"y":20})", R"({"b":0,"t":"md","x":100,"y":20})", R"({"b":0,"t":"mu","x":100,"y":20})"}},
      {R"({"action":"right_click","coordinate":[10,10],)" + half + "}",
       {R"({"t":"mm","x":20,"y":20})", R"({"b":2,"t":"md","x":20,"y":20})", R"({"b":2,"t":"mu","x":20,"y":20})"}},
      {R"({"action":"middle_click",)" + half + "}", {R"({"b":1,"t":"md"})", R"({"b":1,"t":"mu"})"}},
      {R"({"action":"triple_click","coordinate":[5,5],)" + half + "}",
       {R"({"t":"mm","x":10,"y":10})", R"({"b":0,"t":"md","x":10,"y":10})", R"({"b":0,"t":"mu","x":10,"y":10})",
        R"({"b":0,"t":"md","x":10,"y":10})", R"({"b":0,"t":"mu","x":10,"y":10})", R"({"b":0,"t":"md","x":10,"y":10})",
        R"({"b":0,"t":"mu","x":10,"y":10})"}},
      {R"({"action":"left_click","coordinate":[1,1],"key":"ctrl",)" + half + "}",
       {R"({"code":"ControlLeft","t":"kd"})", R"({"t":"mm","x":2,"y":2})", R"({"b":0,"t":"md","x":2,"y":2})",
        R"({"b":0,"t":"mu","x":2,"y":2})", R"({"code":"ControlLeft","t":"ku"})"}},
      {R"({"action":"key","text":"ctrl+shift+t",)" + half + "}",
       {R"({"code":"ControlLeft","t":"kd"})", R"({"code":"ShiftLeft","t":"kd"})", R"({"code":"KeyT","t":"kd"})",
        R"({"code":"KeyT","t":"ku"})", R"({"code":"ShiftLeft","t":"ku"})", R"({"code":"ControlLeft","t":"ku"})"}},
      {R"({"action":"key","text":"Return Page_Down",)" + half + "}",
       {R"({"code":"Enter","t":"kd"})", R"({"code":"Enter","t":"ku"})", R"({"code":"PageDown","t":"kd"})",
        R"({"code":"PageDown","t":"ku"})"}},
      {R"({"action":"hold_key","text":"super","duration":0.1,)" + half + "}",
       {R"({"code":"MetaLeft","t":"kd"})", R"({"code":"MetaLeft","t":"ku"})"}},
      {R"({"action":"type","text":"héllo 1",)" + half + "}", {R"({"s":"héllo 1","t":"text"})"}},
      {R"({"action":"mouse_move","coordinate":[639.9,399.9],)" + half + "}",  // rounds past the edge: clamped
       {R"({"t":"mm","x":1279,"y":799})"}},
      {R"({"action":"left_mouse_down",)" + half + "}", {R"({"b":0,"t":"md"})"}},
      {R"({"action":"left_mouse_up","coordinate":[3,4],)" + half + "}", {R"({"b":0,"t":"mu","x":6,"y":8})"}},
      {R"({"action":"left_click_drag","start_coordinate":[10,10],"coordinate":[20,30],)" + half + "}",
       {R"({"t":"mm","x":20,"y":20})", R"({"b":0,"t":"md","x":20,"y":20})", R"({"t":"mm","x":40,"y":60})",
        R"({"b":0,"t":"mu","x":40,"y":60})"}},
      {R"({"action":"scroll","coordinate":[100,100],"scroll_direction":"down","scroll_amount":2,"key":"shift",)" +
           half + "}",
       {R"({"code":"ShiftLeft","t":"kd"})", R"({"dx":0,"dy":2,"t":"wh","x":200,"y":200})",
        R"({"code":"ShiftLeft","t":"ku"})"}},
      {R"({"action":"scroll","scroll_direction":"left","scroll_amount":1,)" + half + "}",
       {R"({"dx":-1,"dy":0,"t":"wh"})"}},
      // The computer actions of the other SDK shape.
      {R"({"type":"click","x":50,"y":60,"button":"right",)" + half + "}",
       {R"({"t":"mm","x":100,"y":120})", R"({"b":2,"t":"md","x":100,"y":120})", R"({"b":2,"t":"mu","x":100,"y":120})"}},
      {R"({"type":"double_click","x":1,"y":2,)" + half + "}",
       {R"({"t":"mm","x":2,"y":4})", R"({"b":0,"t":"md","x":2,"y":4})", R"({"b":0,"t":"mu","x":2,"y":4})",
        R"({"b":0,"t":"md","x":2,"y":4})", R"({"b":0,"t":"mu","x":2,"y":4})"}},
      {R"({"type":"keypress","keys":["CTRL","A"],)" + half + "}",
       {R"({"code":"ControlLeft","t":"kd"})", R"({"code":"KeyA","t":"kd"})", R"({"code":"KeyA","t":"ku"})",
        R"({"code":"ControlLeft","t":"ku"})"}},
      {R"({"type":"drag","path":[{"x":1,"y":1},{"x":5,"y":5},{"x":9,"y":7}],)" + half + "}",
       {R"({"t":"mm","x":2,"y":2})", R"({"b":0,"t":"md","x":2,"y":2})", R"({"t":"mm","x":10,"y":10})",
        R"({"t":"mm","x":18,"y":14})", R"({"b":0,"t":"mu","x":18,"y":14})"}},
      {R"({"type":"scroll","x":10,"y":10,"scroll_x":0,"scroll_y":300,)" + half + "}",
       {R"({"dx":0,"dy":3,"t":"wh","x":20,"y":20})"}},
      {R"({"type":"move","x":3,"y":3,"keys":["SHIFT"],)" + half + "}",
       {R"({"code":"ShiftLeft","t":"kd"})", R"({"t":"mm","x":6,"y":6})", R"({"code":"ShiftLeft","t":"ku"})"}},
      {R"({"type":"type","text":"abc",)" + half + "}", {R"({"s":"abc","t":"text"})"}},
      {R"({"actions":[{"type":"click","x":4,"y":4},{"type":"keypress","keys":["enter"]}],)" + half + "}",
       {R"({"t":"mm","x":8,"y":8})", R"({"b":0,"t":"md","x":8,"y":8})", R"({"b":0,"t":"mu","x":8,"y":8})",
        R"({"code":"Enter","t":"kd"})", R"({"code":"Enter","t":"ku"})"}},
  };
  for (const auto& c : cases) {
    // A fresh mark for each case keeps the messages of the previous cases out of the count.
    uint64_t since = mark();
    auto r = computer(c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    Json j = bodyJson(r);
    EXPECT_EQ(j["ok"], true) << c.body;
    EXPECT_TRUE(j.contains("settled") && j.contains("waited_ms") && j.contains("timings")) << r.body;
    // The first read waits until the expected number has arrived. The pause and the second read
    // then catch a surplus message, which the first read would miss by stopping as soon as it had
    // enough.
    auto got = inputs(since, c.messages.size());
    std::this_thread::sleep_for(50ms);
    got = inputs(since, c.messages.size(), 0ms);  // and nothing more than these
    // This has to be fatal, since the loop below indexes the expected messages by the number
    // received.
    ASSERT_EQ(got.size(), c.messages.size()) << c.body;
    // Both sides are compared as parsed JSON, so spacing in the expected strings does not matter,
    // but the order of the messages does.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], Json::parse(c.messages[i])) << c.body << " #" << i;
  }
}

// A request is checked as a whole before anything is sent. The list case shows it: its first
// action is a valid click, yet the unknown key in the second, reported as actions[1] because the
// index counts from zero, must keep that click from the device too.
TEST_F(Computer, RefusalsNameTheFaultAndSendNothing) {
  struct Case {
    const char* body;
    int status;
    const char* code;
    // The text is compared exactly, so rewording a message in the program means changing it here
    // as well. The code is the stable name that callers can branch on.
    const char* msg;
  } cases[] = {
      {R"({"action":"hover","coordinate":[1,1]})", 400, "unknown_action", "知らない action です: hover"},
      {R"({"type":"tap","x":1,"y":1})", 400, "unknown_action", "知らない type です: tap"},
      {R"({"action":"key","text":"ctrl+banana"})", 400, "unknown_key", "知らないキーの名前です: banana"},
      {R"({"type":"keypress","keys":["CTRL","NOPE"]})", 400, "unknown_key", "知らないキーの名前です: NOPE"},
      {R"({"action":"mouse_move"})", 400, "missing_member", "coordinate が要ります([x, y])"},
      {R"({"action":"left_click","coordinate":[1]})", 400, "bad_request", "coordinate は [x, y] の 2 つの数です"},
      {R"({"type":"click","x":1})", 400, "missing_member", "y が要ります"},
      {R"({"action":"type"})", 400, "missing_member", "text が要ります"},
      {R"({"action":"left_click","coordinate":[1,1],"screen":{"width":0,"height":400}})", 400, "bad_screen",
       "screen の width と height は 1 から 100000 までです"},
      {R"({"coordinate":[1,1]})", 400, "missing_member", "action(または type か actions)が要ります"},
      {R"({"actions":[{"type":"click","x":1,"y":1},{"type":"keypress","keys":["F99"]}]})", 400, "unknown_key",
       "actions[1]: 知らないキーの名前です: F99"},
      {R"({"action":"wait","duration":1000})", 400, "bad_request", "duration は 0 から 100 秒までです"},
  };
  // One mark before the loop covers all the refusals, so the single check at the end catches input
  // sent by any of them.
  uint64_t since = mark();
  for (const auto& c : cases) {
    auto r = computer(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.header("X-Error-Code"), c.code) << c.body;
    Json j = bodyJson(r);
    // The body holds exactly two members, error and code. An extra member fails here even when
    // both of those are right.
    EXPECT_EQ(j.size(), 2u) << r.body;
    EXPECT_EQ(str(j, "error"), c.msg) << c.body;
    EXPECT_EQ(str(j, "code"), c.code) << c.body;
  }
  // The body cannot be parsed at all, so the refusal comes before any action is looked at. Only
  // the code is checked, not the wording.
  auto notJson = computer("{nope");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(str(bodyJson(notJson), "code"), "not_json");
  // Called directly because computer() always fills in this test's own session id.
  auto gone = agent_->call("POST", "/sessions/nosuch/computer", R"({"action":"screenshot"})", 10s);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(str(bodyJson(gone), "code"), "session_not_found");
  // A message sent by mistake needs time to reach the device. Without the pause the check for
  // none, which does not wait, could pass too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(inputs(since, 1, 0ms).empty()) << "a refused request sent input";
}

// The scale is picture pixels per device pixel. A 640 wide picture of the 1280 wide screen gives
// 0.5, and max_width 320 gives 0.25. The zoom region 320×200 is given in the 640×400 space, so it
// covers 640×400 device pixels and comes back at that size with scale 1.
TEST_F(Computer, ScreenshotsAreInTheModelsSpace) {
  struct Case {
    const char* body;
    int w, h;
    double scale;
  } cases[] = {
      {R"({"action":"screenshot","screen":{"width":640,"height":400},"settle_ms":50})", 640, 400, 0.5},
      {R"({"action":"screenshot","screen":{"width":640,"height":400},"max_width":320,"settle_ms":50})", 320, 200, 0.25},
      {R"({"action":"screenshot","settle_ms":50})", 1280, 800, 1},  // no picture size: device size
      {R"({"type":"screenshot","max_width":4000,"max_height":4000,"settle_ms":50})", 1280, 800, 1},  // never upscaled
      {R"({"action":"zoom","region":[0,0,320,200],"screen":{"width":640,"height":400},"settle_ms":50})", 640, 400, 1},
      {R"({"type":"click","x":1,"y":1,"screenshot":true,"max_width":640,"settle_ms":50})", 640, 400, 0.5},
  };
  for (const auto& c : cases) {
    auto r = computer(c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    Json j = bodyJson(r);
    // The body is cut to 300 characters on failure because a whole base64 picture would bury the
    // message.
    ASSERT_TRUE(j.contains("screenshot")) << r.body.substr(0, 300);
    const Json& s = j["screenshot"];
    EXPECT_EQ(str(s, "mime_type"), "image/jpeg");
    EXPECT_EQ(s["width"], c.w) << c.body;
    EXPECT_EQ(s["height"], c.h) << c.body;
    EXPECT_NEAR(s["scale"].get<double>(), c.scale, 1e-6) << c.body;
    // The size is read from the decoded picture as well, so the reported width and height must be
    // those of the bytes actually sent.
    auto bytes = b64Decode(str(s, "data"));
    ASSERT_TRUE(bytes) << c.body;
    auto size = imageSize(*bytes);
    ASSERT_TRUE(size.ok()) << c.body;
    EXPECT_EQ(size->w, c.w) << c.body;
    EXPECT_EQ(size->h, c.h) << c.body;
  }
  // The counterpart of the click with "screenshot":true above: an action that is not a look and
  // does not ask for a picture gets no screenshot member.
  auto plain = computer(R"({"type":"wait","duration":0,"settle_ms":50})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_FALSE(bodyJson(plain).contains("screenshot"));
}

// Looks (and pauses) change nothing on the screen: they answer from the latest frame without
// waiting for it to settle. An explicit settle_ms of 0 skips the settle after a change too.
TEST_F(Computer, LooksAnswerFromTheLatestFrameWithoutSettling) {
  // `settles` says whether the timings must hold a settle stage, and `settled` is the flag
  // expected in the answer. A look reports true without waiting, since it changed nothing. A move
  // with settle_ms 0 reports false, because it changed something and nobody waited to see the
  // result.
  struct Case {
    const char* body;
    bool settles;
    bool settled;
  } cases[] = {
      {R"({"action":"screenshot"})", false, true},
      {R"({"action":"cursor_position","screen":{"width":640,"height":400}})", false, true},
      {R"({"action":"zoom","region":[0,0,100,100]})", false, true},
      {R"({"actions":[{"type":"wait","duration":0},{"type":"screenshot"}]})", false, true},
      {R"({"action":"screenshot","settle_ms":300})", false, true},  // a look never settles
      {R"({"action":"mouse_move","coordinate":[3,3],"settle_ms":0})", false, false},
      {R"({"action":"mouse_move","coordinate":[4,4],"settle_ms":50})", true, true},
      {R"({"action":"mouse_move","coordinate":[5,5]})", true, true},  // absent: the default settle
  };
  for (const auto& c : cases) {
    auto r = computer(c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body.substr(0, 300);
    Json j = bodyJson(r);
    EXPECT_EQ(j["timings"].contains("settle"), c.settles) << c.body << ": " << j["timings"].dump();
    // From here on only the rows that skip the settle are checked, so the `settled` column counts
    // for those alone.
    if (c.settles) continue;
    EXPECT_EQ(j["settled"], c.settled) << c.body;
    // Nothing waited for the screen: well under the default settle of 600 ms.
    if (std::string(c.body).find("zoom") == std::string::npos) {
      // The limit is strict, so the screenshot row with settle_ms 300 would fail if it sat out
      // that time. The zoom row is exempt from the limit, but its timings and its settled flag are
      // still checked above.
      EXPECT_LT(j["waited_ms"].get<int64_t>(), 300) << c.body;
    }
  }
}

// The click at [150,75] in the 640×400 space lands on device pixel 300,150. Asked in the same
// space, the position comes back as 150,75; asked without a screen, it comes back as 300,150. The
// position is kept between requests, so the click has to come first.
TEST_F(Computer, CursorIsReportedInTheRequestsSpace) {
  auto click = computer(R"({"action":"left_click","coordinate":[150,75],"screen":{"width":640,"height":400},"settle_ms":50})");
  ASSERT_EQ(click.status, 200) << click.body;
  auto half = bodyJson(computer(R"({"action":"cursor_position","screen":{"width":640,"height":400},"settle_ms":50})"));
  EXPECT_EQ(half["cursor"], Json::parse(R"({"x":150,"y":75,"known":true})")) << half.dump();
  auto device = bodyJson(computer(R"({"action":"cursor_position","settle_ms":50})"));
  EXPECT_EQ(device["cursor"], Json::parse(R"({"x":300,"y":150,"known":true})")) << device.dump();
}

TEST_F(Computer, AnswersShowWhereTheTimeWent) {
  auto r = computer(R"({"action":"left_click","coordinate":[5,5],"settle_ms":100})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Taken as a copy, because the parsed body is a temporary that is gone after this statement.
  Json t = bodyJson(r)["timings"];
  for (const char* stage : {"send", "settle", "total"}) EXPECT_TRUE(t.contains(stage)) << t.dump();
  // The bound is 69 rather than 70 to leave room for rounding.
  EXPECT_GE(t["send"].get<double>(), 69.0);  // the click's own pauses: 30 + 40 ms
  EXPECT_GE(t["settle"].get<double>(), 100.0);
  // The total has to cover both stages, with 1 ms allowed for rounding the three figures
  // separately.
  EXPECT_GE(t["total"].get<double>(), t["send"].get<double>() + t["settle"].get<double>() - 1);
  // The header repeats the same stages in the standard Server-Timing form, name;dur=value.
  std::string header = r.header("Server-Timing");
  for (const char* stage : {"send;dur=", "settle;dur=", "total;dur="})
    EXPECT_NE(header.find(stage), std::string::npos) << header;

  // The other routes that do work carry the header too, with their own stages; their bodies
  // are unchanged.
  auto in = agent_->call("POST", "/sessions/" + sid_ + "/input", R"({"type":"click","x":1,"y":1})", 10s);
  EXPECT_EQ(in.body, "{\"ok\":true}\n");
  // rfind with position 0 is a prefix test: the header must begin with the send stage, not merely
  // contain it.
  EXPECT_EQ(in.header("Server-Timing").rfind("send;dur=", 0), 0u) << in.header("Server-Timing");
  auto w = agent_->call("POST", "/sessions/" + sid_ + "/wait", R"({"settle_ms":50})", 10s);
  EXPECT_NE(w.header("Server-Timing").find("settle;dur="), std::string::npos) << w.header("Server-Timing");
  auto frame = agent_->call("GET", "/sessions/" + sid_ + "/frame", "", 10s);
  EXPECT_EQ(frame.header("Server-Timing"), "");  // routes that only read answer as before
}

TEST_F(Computer, ErrorAnswersOfEveryRouteCarryTheirCode) {
  // Errors made by the viewer, the image search and the routes alike: each must carry its
  // name from where it was made. The program logs any answer it had to name from its text.
  agent_->proc.drain();
  const size_t logFrom = agent_->proc.err.size();
  // The first two digits are swapped, for example 720000007 becomes 730000007 and 740000007, which
  // keeps these devices apart from those made by SetUp.
  const std::string offline = "73" + dev_.substr(2), wrongPass = "74" + dev_.substr(2);
  Json off = deviceConfig(offline, "Off", "windows", 640, 400, kPass);
  // This device is known but offline, which must answer 409 device_offline. The number 999999999
  // is never registered here and must answer 400 device_unknown, so the two causes stay
  // distinguishable.
  off["online"] = false;
  putDevice(*sim_, off);
  putDevice(*sim_, deviceConfig(wrongPass, "Wrong", "windows", 640, 400, kPass));
  const std::string ses = "/sessions/" + sid_;
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"GET", "/sessions/nosuch", "", 404, "session_not_found"},
      {"POST", "/sessions/" + sid_ + "/input", R"({"type":"hover"})", 400, "unknown_input_type"},
      {"POST", "/sessions/" + sid_ + "/act", R"({"inputs":[{"type":"key"}]})", 400, "missing_member"},
      {"POST", "/sessions/" + sid_ + "/input", "{x", 400, "not_json"},
      {"DELETE", "/templates/none", "", 404, "template_not_found"},
      {"GET", "/nowhere", "", 404, "not_found"},
      {"PUT", "/sessions", "", 405, "method_not_allowed"},
      {"DELETE", "/sessions/nosuch", "", 404, "session_not_found"},
      {"POST", ses + "/input", R"({"type":"key"})", 400, "missing_member"},
      {"POST", ses + "/act", R"({"inputs":[{"type":"click","text":"NoSuchThing"}]})", 404, "target_not_found"},
      {"POST", ses + "/computer", R"({"action":"fly"})", 400, "unknown_action"},
      {"POST", ses + "/computer", R"({"action":"key","text":"nokey"})", 400, "unknown_key"},
      {"POST", ses + "/match", R"({"template":"nosuch"})", 400, "template_not_found"},
      {"POST", ses + "/match", R"({"image":"@@"})", 400, "bad_image"},
      {"POST", ses + "/match", R"({})", 400, "missing_member"},
      {"PUT", "/templates/a%20b", "", 400, "bad_template_name"},
      {"POST", ses + "/templates/cut", R"({"x":5000,"y":5000,"w":10,"h":10})", 400, "region_outside"},
      {"POST", ses + "/templates/cut", R"({"x":5})", 400, "missing_member"},
      {"POST", "/sessions", R"({"device":"999999999","passcode":"1"})", 400, "device_unknown"},
      {"POST", "/sessions", dumpCompact(openBody(offline, kPass)), 409, "device_offline"},
      {"POST", "/sessions", dumpCompact(openBody(wrongPass, "000000")), 502, "wrong_passcode"},
  };
  for (const auto& c : cases) {
    // The checks in this loop are not fatal, so one run reports every row that is wrong.
    auto r = agent_->call(c.method, c.target, c.body, 10s);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("X-Error-Code"), c.code) << c.method << " " << c.target << ": " << r.body;
  }
  // Sent without the agent's token, unlike the calls above, so it must be turned away with 401,
  // and the answer still carries a code.
  auto noToken = httpRequest(agent_->addr, "GET", "/sessions");
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(noToken.header("X-Error-Code"), "unauthorized");
  EXPECT_EQ(noToken.body, "{\"error\":\"トークンが違います\"}\n");
  // Drained again so that the log lines of the last requests are in the buffer before it is
  // searched.
  agent_->proc.drain();
  std::string log = agent_->proc.err.substr(logFrom);
  // The search depends on the exact wording of the program's log line. If that wording changes
  // there, it must change here too, or the check no longer detects anything.
  EXPECT_EQ(log.find("named from its text"), std::string::npos) << log;
}

}  // namespace

namespace {

// A list with a long wait whose client hangs up mid-wait: nothing after the wait is sent.
TEST_F(Computer, AClientThatLeavesMidWaitStopsTheList) {
  // The key press after the wait is what must never arrive. The wait of 2 s is long enough for the
  // client to leave well inside it.
  std::string body = R"({"actions":[{"type":"wait","duration":2},{"type":"keypress","keys":["ENTER"]}]})";
  uint64_t since = mark();
  // A bare socket is used because the test must close the connection while the answer is still
  // pending.
  int fd = connectTo(agent_->addr);
  ASSERT_GE(fd, 0);
  // Content-Length has to match the body exactly. The agent needs the complete request to start on
  // the list, and a request cut short would send nothing for the wrong reason.
  sendAll(fd, "POST /sessions/" + sid_ + "/computer HTTP/1.1\r\nHost: " + agent_->addr +
                  "\r\nAuthorization: Bearer " + agent_->token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  // Gives the agent time to read the request and enter the wait before the client goes.
  std::this_thread::sleep_for(300ms);
  close(fd);
  // Together with the 300 ms before the close this makes 2.8 s, about 0.8 s past the end of the 2
  // s wait. A key press sent in spite of the hang-up would have reached the device by then.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(inputs(since, 1, 0ms).empty()) << "input sent for a client that had gone";
}

}  // namespace
