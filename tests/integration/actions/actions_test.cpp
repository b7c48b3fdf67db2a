// Elements, targeted input, probe, wait and act through the real `serve` against the stand-in
// device: what the device received (and when), and what its screen shows afterwards.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/text.h"
#include "integration/templates/perception_it.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPass = "246810";
// Tesseract takes the picture on its standard input and writes its word table as TSV on its
// standard output, so no files are involved. The tests that expect the text layer to find
// something depend on this command being able to run with both languages.
constexpr const char* kOCR = "tesseract stdin stdout -l jpn+eng --psm 6 tsv";

struct Received {
  Json msg;
  int64_t atNs = 0;
};

class Actions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new Sim(startSim());
    agent_ = new Agent(startAgent({"--server", sim_->url, "--ocr", kOCR}, {"OMP_THREAD_LIMIT=1"}));
  }
  static void TearDownTestSuite() {
    // Taken down in the reverse order of starting, so the agent never outlives the server it was
    // pointed at.
    delete agent_;
    delete sim_;
  }

  // Every test drives its own device, so one test's clicks never show on another's screen.
  void SetUp() override {
    // GoogleTest builds a new fixture object for each test, so the counter must be static to keep
    // rising. The ids are nine digits long: 710000001 for the first test, 710000002 for the
    // second.
    static int n = 0;
    dev_ = strf("71%07d", ++n);
    putDevice(*sim_, deviceConfig(dev_, "Actions", "windows", 1280, 800, kPass));
    sid_ = openWithFrame(agent(), dev_, kPass);
    // A fatal failure here keeps the test body from running, so the tests can take an open session
    // for granted.
    ASSERT_FALSE(sid_.empty());
  }

  static Agent& agent() { return *agent_; }
  static Sim& sim() { return *sim_; }
  std::string path(const std::string& what) const { return "/sessions/" + sid_ + "/" + what; }
  HttpResult post(const std::string& what, const std::string& body) const {
    // The limit has to stay above the longest timeout_ms that a test puts in a body, now 20000, or
    // the client would give up before the server's own answer.
    return agent().call("POST", path(what), body, 40s);
  }
  // The number the device's next logged event will get. Take it before the action under test:
  // inputs() and ctrlMessages() given this number then leave out whatever earlier steps caused.
  uint64_t mark() const { return simEventsNext(sim(), dev_); }

  // The input events the device received since `since`, waiting for at least `want`.
  std::vector<Received> inputs(uint64_t since, size_t want, std::chrono::milliseconds limit = 3000ms) const {
    std::vector<Received> out;
    eventually(
        [&] {
          // Each poll fetches everything since the mark again, so without clearing, an event seen
          // in two polls would be counted twice.
          out.clear();
          Json ev = simEvents(sim(), dev_, since);
          for (auto& e : ev["events"])
            if (str(e, "kind") == "input") out.push_back({e["msg"], integer(e, "at_ns")});
          return out.size() >= want;
        },
        limit);
    // Returned even when the limit ran out with too few events, and it can hold more than were
    // asked for. Callers must check the size before they index into it.
    return out;
  }

  // Whether the device currently lists an element of that name (the status label's name is
  // the text it shows).
  bool showsElement(const std::string& name) const {
    // Asks for the list afresh at each call, so it can be polled with eventually(). Names must be
    // equal to the letter, unlike the looser matching a click by text gets.
    Json j = bodyJson(agent().get(path("elements")));
    for (auto& e : j["items"])
      if (str(e, "name") == name) return true;
    return false;
  }

  static Sim* sim_;
  static Agent* agent_;
  std::string dev_, sid_;
};
Sim* Actions::sim_ = nullptr;
Agent* Actions::agent_ = nullptr;

std::vector<std::string> keysOf(const Json& j) {
  // Keys are gathered in the object's own order, so comparing the result checks the order of an
  // answer's fields as well as their names. The hits of an act, for instance, start with "i" and
  // "via" and are not alphabetical.
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// ---- elements ----

TEST_F(Actions, ElementsDescribeTheDrawnWidgets) {
  uint64_t since = mark();
  auto g = agent().get(path("elements"));
  ASSERT_EQ(g.status, 200) << g.body;
  Json j = bodyJson(g);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"count", "items", "notes", "sources", "took_ms"}));
  EXPECT_TRUE(j["notes"].is_null());  // the device sent an empty list
  EXPECT_EQ(j["sources"], Json::array({"uia"}));
  EXPECT_EQ(j["count"], j["items"].size());
  bool sawOK = false, sawDisabled = false;
  for (auto& e : j["items"]) {
    EXPECT_FALSE(e.contains("value") && str(e, "value").empty());  // left out when empty
    if (str(e, "name") == "OK") {
      sawOK = true;
      EXPECT_EQ(str(e, "role"), "button");
    }
    if (str(e, "name") == "Delete") {
      sawDisabled = true;
      EXPECT_EQ(e["enabled"], false);
    }
  }
  EXPECT_TRUE(sawOK);
  EXPECT_TRUE(sawDisabled);
  // Without a body "cdp" is true; the rest are their zero values.
  auto reqs = ctrlMessages(sim(), dev_, since, "elements");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], Json::parse(R"({"t":"elements","all":false,"cdp":true,"max":0})"));

  // A new mark, so that the request made by the GET above is not counted again and exactly one
  // message is expected.
  since = mark();
  auto p = post("elements", R"({"all":true,"cdp":false,"max":3,"timeout_ms":4000})");
  ASSERT_EQ(p.status, 200) << p.body;
  j = bodyJson(p);
  EXPECT_EQ(j["count"], 3);
  ASSERT_EQ(j["notes"].size(), 1u) << p.body;  // the device says it cut the list
  // rfind with position 0 can match only at the very start, so this is a prefix test. The total
  // after "of" is left open, and the same idiom is used below wherever an error ends in variable
  // text.
  EXPECT_EQ(j["notes"][0].get<std::string>().rfind("showing 3 of", 0), 0u) << p.body;
  reqs = ctrlMessages(sim(), dev_, since, "elements");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], Json::parse(R"({"t":"elements","all":true,"cdp":false,"max":3})"));
}

TEST_F(Actions, ElementsFromASilentDeviceAre503) {
  // The device stays connected but gives no element list, so the request can only end by its own
  // timeout.
  setDeviceFaults(sim(), dev_, Json{{"no_elements", true}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = post("elements", R"({"timeout_ms":300})");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(str(bodyJson(r), "error"), "端末から部品表が返りませんでした(古いホストか、構造を出せない画面かもしれません)");
  // The lower bound shows that the 300 ms from the body were really waited, the upper one that no
  // longer default took their place.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2000ms);
  // The wrong type of "max" is refused with 400 although this device would otherwise have led to a
  // 503.
  EXPECT_EQ(post("elements", R"({"max":"3"})").status, 400);
}

// ---- input ----

TEST_F(Actions, InputSequencesAsTheDeviceReceivedThem) {
  // gapsMs[i] is the pause between message i and message i+1, so it has one entry fewer than
  // messages and is empty for a single message. In the keys case the keys go down in order and
  // come up in reverse, and the 0 says that nothing is waited between the two releases. The first
  // case also pins that x 100.9 reaches the device as 100.
  struct Case {
    const char* input;
    std::vector<const char*> messages;
    std::vector<int> gapsMs;
  } cases[] = {
      {R"({"type":"click","x":100.9,"y":20})",
       {R"({"t":"mm","x":100,"y":20})", R"({"b":0,"t":"md","x":100,"y":20})", R"({"b":0,"t":"mu","x":100,"y":20})"},
       {30, 40}},
      {R"({"type":"click"})", {R"({"b":0,"t":"md"})", R"({"b":0,"t":"mu"})"}, {40}},
      {R"({"type":"dblclick","x":5,"y":5})",
       {R"({"t":"mm","x":5,"y":5})", R"({"b":0,"t":"md","x":5,"y":5})", R"({"b":0,"t":"mu","x":5,"y":5})",
        R"({"b":0,"t":"md","x":5,"y":5})", R"({"b":0,"t":"mu","x":5,"y":5})"},
       {30, 40, 60, 40}},
      {R"({"type":"keys","codes":["ShiftLeft","KeyA"]})",
       {R"({"code":"ShiftLeft","t":"kd"})", R"({"code":"KeyA","t":"kd"})", R"({"code":"KeyA","t":"ku"})",
        R"({"code":"ShiftLeft","t":"ku"})"},
       {30, 30, 0}},
      {R"({"type":"scroll","dy":-3})", {R"({"dx":0,"dy":-3,"t":"wh"})"}, {}},
      {R"({"type":"cad"})", {R"({"t":"cad"})"}, {}},
  };
  for (const auto& c : cases) {
    uint64_t since = mark();
    auto r = post("input", c.input);
    ASSERT_EQ(r.status, 200) << c.input << ": " << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    auto got = inputs(since, c.messages.size());
    // Must be fatal: the loops below index got by the expected number of messages.
    ASSERT_EQ(got.size(), c.messages.size()) << c.input;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].msg, Json::parse(c.messages[i])) << c.input << " #" << i;
    // Times from the first message, as the device received them: the pauses add up. One
    // message held up on its way moves time from one gap to the next, and a loaded machine
    // stretches pauses, so only a pause left out or a gross overrun (a pause taken twice, a
    // stray wait) fails.
    double want = 0;
    for (size_t i = 0; i < c.gapsMs.size(); ++i) {
      // For the double click the sums are 30, 70, 130 and 170 ms. Its fourth message, the second
      // press, must therefore arrive between 115 and 330 ms after the first one.
      want += c.gapsMs[i];
      double at = double(got[i + 1].atNs - got[0].atNs) / 1e6;
      EXPECT_GE(at, want - 15) << c.input << " message #" << i + 1;
      EXPECT_LT(at, want + 200) << c.input << " message #" << i + 1;
    }
  }
}

TEST_F(Actions, RefusedInputSendsNothing) {
  auto r = simCall(sim(), "POST", "/_sim/devices/" + dev_ + "/send", R"({"msg":{"t":"perm","input":false}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The withdrawn permission reaches the agent on its own time. Without waiting for the session to
  // report it, the click below could still be let through.
  ASSERT_TRUE(eventually([&] { return bodyJson(agent().get("/sessions/" + sid_))["perm"]["input"] == false; }, 3000ms));
  uint64_t since = mark();
  auto in = post("input", R"({"type":"click","x":10,"y":10})");
  EXPECT_EQ(in.status, 400);
  EXPECT_EQ(str(bodyJson(in), "error"), "この端末は操作を許可していません(端末側のプロフィール窓で外されています)");
  auto a = post("act", R"({"inputs":[{"type":"key","code":"Enter"}]})");
  EXPECT_EQ(a.status, 400);
  // Same refusal as for a single input, with the zero-based place in the list put in front.
  EXPECT_EQ(str(bodyJson(a), "error"), "inputs[0]: この端末は操作を許可していません(端末側のプロフィール窓で外されています)");
  // With no event expected there is no count to wait for. The fixed pause gives a stray event time
  // to arrive before the log is read with a zero limit.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(inputs(since, 1, 0ms).empty());
}

TEST_F(Actions, InputChecksAnswer400) {
  struct Case {
    const char* body;
    const char* msg;
  } cases[] = {
      {R"({})", "type が要ります"},
      {R"({"type":"key"})", "code が要ります(例 Enter, KeyA)"},
      {R"({"type":"keys"})", "codes が要ります(例 [\"ControlLeft\",\"KeyC\"])"},
      {R"({"type":"text"})", "text が空です"},
      {R"({"type":"Click"})", "知らない type です: Click"},
  };
  // The whole message is compared here, so a change of wording in the server fails this test. The
  // last case shows that type names are case-sensitive: "Click" is unknown while "click" works.
  for (const auto& c : cases) {
    auto r = post("input", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(str(bodyJson(r), "error"), c.msg) << c.body;
  }
  auto bad = post("input", R"({"type":"click","x":"1"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(str(bodyJson(bad), "error").rfind("本文が JSON ではありません: ", 0), 0u) << bad.body;
}

TEST_F(Actions, ClickByNameHitsTheElementCentre) {
  Rect4 ok = elementRect(agent(), sid_, "OK");
  uint64_t since = mark();
  auto r = post("input", R"({"type":"click","text":"ok"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = bodyJson(r);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"matched", "ok", "score", "src", "via", "x", "y"}));
  EXPECT_EQ(j["via"], "struct");
  EXPECT_EQ(j["matched"], "OK");
  EXPECT_EQ(j["src"], "uia");
  // The query was "ok" and the element is "OK", so a difference in case alone costs nothing from
  // the full score.
  EXPECT_EQ(j["score"], 1);
  // Integer division, as the answer carries whole pixels: a width of 75 puts the centre 37 to the
  // right of the left edge.
  EXPECT_EQ(j["x"], ok.x + ok.w / 2);
  EXPECT_EQ(j["y"], ok.y + ok.h / 2);
  auto got = inputs(since, 3);
  // A click at a place is three messages: move, press, release. Index 1 is the press, the one that
  // decides which widget is hit.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].msg["x"], ok.x + ok.w / 2);
  EXPECT_TRUE(eventually([&] { return showsElement("Clicked OK"); }, 3000ms));
}

// ---- location through the layers ----

TEST_F(Actions, LocateFallsThroughToPixelsAndToText) {
  Rect4 cancel = elementRect(agent(), sid_, "Cancel");
  // Stores the part of the current screen inside this rectangle as a template, so Cancel can be
  // found by its pixels without its name.
  auto cap = post("templates/cancel-" + dev_, bodyOf({{"x", cancel.x}, {"y", cancel.y}, {"w", cancel.w}, {"h", cancel.h}}));
  ASSERT_EQ(cap.status, 200) << cap.body;

  // No element is called like this, but the template is on the screen.
  auto px = post("input", R"({"type":"move","text":"Nothing like it","template":"cancel-)" + dev_ + R"("})");
  ASSERT_EQ(px.status, 200) << px.body;
  Json j = bodyJson(px);
  EXPECT_EQ(j["via"], "pixel");
  // Only a hit in the element list has a name and a source to report. This answer leaves the two
  // keys out, whereas the hits of an act carry them as empty strings.
  EXPECT_FALSE(j.contains("matched"));
  EXPECT_FALSE(j.contains("src"));
  // A pixel or text match need not land on the exact centre, so any point inside the button is
  // accepted.
  EXPECT_TRUE(cancel.contains(int(integer(j, "x")), int(integer(j, "y")))) << px.body;
  EXPECT_GE(j["score"].get<double>(), 0.9);

  // "Canc" names Cancel only by prefix (0.92), below the caller's 0.95; tesseract reads it.
  auto tx = post("input", R"({"type":"move","text":"Canc","threshold":0.95})");
  ASSERT_EQ(tx.status, 200) << tx.body;
  j = bodyJson(tx);
  EXPECT_EQ(j["via"], "text");
  EXPECT_TRUE(cancel.contains(int(integer(j, "x")), int(integer(j, "y")))) << tx.body;
}

TEST_F(Actions, NothingFoundIs404WithEveryLayersNote) {
  auto r = post("input", R"({"type":"click","text":"Xylophone","template":"never-stored"})");
  EXPECT_EQ(r.status, 404);
  std::string msg = str(bodyJson(r), "error");
  // The notes stand in the order the layers were tried: structure, then pixels. The 0.00 is the
  // best score any element reached for this name, and the text layer's note is looked for
  // separately below, wherever it stands.
  EXPECT_EQ(msg.rfind("狙いが見つかりませんでした —— 構造: \"Xylophone\" に合う部品がありません(最も近いもので 0.00) / "
                      "ピクセル: テンプレート \"never-stored\" がありません(PUT /templates/never-stored で登録できます) / ",
                      0),
            0u)
      << msg;
  EXPECT_NE(msg.find(" / 文字: \"Xylophone\" は画面に見つかりませんでした"), std::string::npos) << msg;
}

// ---- probe ----

TEST_F(Actions, ProbeRunsEveryLayerAndTheyAgree) {
  Rect4 cancel = elementRect(agent(), sid_, "Cancel");
  auto cap = post("templates/probe-" + dev_, bodyOf({{"x", cancel.x}, {"y", cancel.y}, {"w", cancel.w}, {"h", cancel.h}}));
  ASSERT_EQ(cap.status, 200) << cap.body;
  auto r = post("probe", R"({"text":"Cancel","template":"probe-)" + dev_ + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = bodyJson(r);
  // Fatal, because the loop and the checks below index all three layers.
  ASSERT_EQ(j["layers"].size(), 3u) << r.body;
  const char* names[] = {"struct", "pixel", "text"};
  for (int i = 0; i < 3; ++i) {
    const Json& l = j["layers"][i];
    EXPECT_EQ(l["layer"], names[i]);
    EXPECT_EQ(l["found"], true) << r.body;
    EXPECT_TRUE(cancel.contains(int(integer(l, "x")), int(integer(l, "y")))) << l.dump();
  }
  EXPECT_EQ(j["layers"][0]["extra"]["matched"], "Cancel");
  EXPECT_EQ(j["layers"][0]["extra"]["src"], "uia");
  EXPECT_GT(j["layers"][2]["extra"]["words"].get<int>(), 5);
  // Three layers make three pairs, the last being pixel and text.
  ASSERT_EQ(j["agreement"].size(), 3u);
  EXPECT_EQ(j["agreement"][2]["a"], "pixel");
  EXPECT_EQ(j["agreement"][2]["b"], "text");
  // The places found by two layers may differ sideways by less than half the button's width: under
  // 40 pixels for a button 80 wide.
  for (auto& p : j["agreement"]) EXPECT_LT(p["dx"].get<int>(), cancel.w / 2) << p.dump();

  auto none = post("probe", "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(str(bodyJson(none), "error"), "text か template のどちらかが要ります");
}

// ---- wait ----

TEST_F(Actions, WaitSettleForm) {
  // None of these bodies holds a usable settle_ms, yet each is answered with 200 and the default
  // quiet period. That is unlike the input route, where a value of the wrong type is a 400.
  for (const char* body : {"", "not json at all", R"({"settle_ms":"x","timeout_ms":3000})"}) {
    auto r = post("wait", body);
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = bodyJson(r);
    EXPECT_EQ(keysOf(j), (std::vector<std::string>{"busy", "frames", "settled", "waited_ms"})) << body;
    EXPECT_EQ(j["settled"], true);
    EXPECT_GE(j["waited_ms"].get<int>(), 600) << body;  // the default quiet period
    EXPECT_LT(j["waited_ms"].get<int>(), 3000) << body;
  }
}

TEST_F(Actions, WaitForATemplateToAppearAndToGo) {
  // A picture of the status label reading "Saved".
  ASSERT_EQ(post("act", R"({"inputs":[{"type":"click","text":"Save"}],"settle_ms":200})").status, 200);
  Rect4 label = elementRect(agent(), sid_, "Saved");
  std::string tpl = "saved-" + dev_;
  // The width is a fixed 140 pixels from the label's left edge, not the width the element list
  // reports.
  ASSERT_EQ(post("templates/" + tpl, bodyOf({{"x", label.x}, {"y", label.y}, {"w", 140}, {"h", label.h}})).status, 200);
  // Clicking Cancel changes the label's text, so the stored picture is no longer on the screen
  // when the waits begin.
  ASSERT_EQ(post("act", R"({"inputs":[{"type":"click","text":"Cancel"}],"settle_ms":200})").status, 200);

  // Not there now: a short wait runs out.
  auto out = post("wait", R"({"template":")" + tpl + R"(","timeout_ms":900})");
  ASSERT_EQ(out.status, 200) << out.body;
  // The time waited differs from run to run, so it is copied from the answer into the expected
  // object. The rest is then compared exactly, and the time has its own check below.
  EXPECT_EQ(bodyJson(out), Json::parse(strf(R"({"count":0,"found":false,"matches":[],"timeout":true,"waited_ms":%d})",
                                            int(integer(bodyJson(out), "waited_ms")))));
  EXPECT_GE(integer(bodyJson(out), "waited_ms"), 900);

  // Appears while we wait.
  auto appear = std::async(std::launch::async, [&] { return post("wait", R"({"template":")" + tpl + R"(","timeout_ms":8000})"); });
  // The wait runs on another thread, and this pause lets it begin before the click. The lower
  // bound of 400 ms below then shows that the template was not found straight away but appeared
  // during the wait.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(post("input", R"({"type":"click","text":"Save"})").status, 200);
  auto a = appear.get();
  ASSERT_EQ(a.status, 200) << a.body;
  Json j = bodyJson(a);
  EXPECT_EQ(j["found"], true) << a.body;
  EXPECT_EQ(j["count"], 1);
  EXPECT_GE(j["waited_ms"].get<int>(), 400);
  EXPECT_LT(j["waited_ms"].get<int>(), 4000);
  EXPECT_TRUE(label.contains(int(integer(j["matches"][0], "cx")), int(integer(j["matches"][0], "cy")))) << a.body;

  // Goes while we wait.
  auto gone = std::async(std::launch::async,
                         [&] { return post("wait", R"({"template":")" + tpl + R"(","gone":true,"timeout_ms":8000})"); });
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(post("input", R"({"type":"click","text":"Cancel"})").status, 200);
  auto g = gone.get();
  ASSERT_EQ(g.status, 200) << g.body;
  j = bodyJson(g);
  // For a "gone" wait, success reads as found false with null matches. Only the absent "timeout"
  // key tells it from a wait that ran out, so that check must stay.
  EXPECT_EQ(j["found"], false);
  EXPECT_TRUE(j["matches"].is_null());
  EXPECT_FALSE(j.contains("timeout"));
  EXPECT_GE(j["waited_ms"].get<int>(), 400);

  auto missing = post("wait", R"({"template":"no-such-template","text":"Cancel"})");
  EXPECT_EQ(missing.status, 400);  // the template wins over the text, and it does not exist
}

// ---- act ----

TEST_F(Actions, AgentScenarioClickTypeAndWaitForText) {
  // Click OK by its name; the answer says what was hit and that the screen settled.
  auto r = post("act", R"({"inputs":[{"type":"click","text":"OK"}],"settle_ms":200})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = bodyJson(r);
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"busy", "frame", "frames", "hits", "settled", "waited_ms"}));
  EXPECT_EQ(j["settled"], true);
  EXPECT_EQ(j["busy"], false);
  // The click redraws the label, so at least one new frame has to arrive before the screen can
  // count as settled.
  EXPECT_GT(j["frames"].get<int>(), 0);
  ASSERT_EQ(j["hits"].size(), 1u);
  EXPECT_EQ(keysOf(j["hits"][0]), (std::vector<std::string>{"i", "via", "score", "x", "y", "matched", "src"}));
  EXPECT_EQ(j["hits"][0]["matched"], "OK");
  EXPECT_EQ(j["hits"][0]["via"], "struct");
  EXPECT_EQ(keysOf(j["frame"]), (std::vector<std::string>{"bytes", "h", "seq", "w"}));
  // The frame the answer names is the one that shows the new label.
  auto f = agent().get(path("frame"));
  // This holds only while the screen is at rest: a frame arriving between the two requests would
  // carry a higher number.
  EXPECT_EQ(f.header("X-Frame-Seq"), std::to_string(integer(j["frame"], "seq")));
  auto ft = post("find-text", R"({"text":"Clicked OK","still":false})");
  ASSERT_EQ(ft.status, 200) << ft.body;
  EXPECT_GE(integer(bodyJson(ft), "count"), 1) << ft.body;
  EXPECT_TRUE(showsElement("Clicked OK"));

  // Type into the field, then wait for the typed text to be readable on the screen.
  ASSERT_EQ(post("act", R"({"inputs":[{"type":"click","text":"Name","exact":true},{"type":"text","text":"Kestrel 42"}],"settle_ms":200})").status,
            200);
  // The timeout is generous because the typed text exists for this wait only once recognition has
  // read it from a frame.
  auto w = post("wait", R"({"text":"Kestrel 42","timeout_ms":20000})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(bodyJson(w)["found"], true) << w.body;
  // The element is still called "Name" after typing, so its rectangle can be used to check that
  // the text was read inside the field and not elsewhere.
  Rect4 field = elementRect(agent(), sid_, "Name");
  Json m = bodyJson(w)["matches"][0];
  EXPECT_TRUE(field.contains(int(integer(m, "cx")), int(integer(m, "cy")))) << w.body;
}

TEST_F(Actions, CaptureATemplateAndClickIt) {
  Rect4 ok = elementRect(agent(), sid_, "OK");
  ASSERT_EQ(post("templates/ok-" + dev_, bodyOf({{"x", ok.x}, {"y", ok.y}, {"w", ok.w}, {"h", ok.h}})).status, 200);
  auto r = post("act", R"({"inputs":[{"type":"click","template":"ok-)" + dev_ + R"("}],"settle_ms":200})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json hit = bodyJson(r)["hits"][0];
  // The input named only a template, so the structure layer had no name to look for and the hit
  // comes from the pixels.
  EXPECT_EQ(hit["via"], "pixel");
  EXPECT_EQ(hit["matched"], "");  // present even when empty
  EXPECT_EQ(hit["src"], "");
  EXPECT_TRUE(ok.contains(int(integer(hit, "x")), int(integer(hit, "y")))) << r.body;
  EXPECT_TRUE(showsElement("Clicked OK"));
}

TEST_F(Actions, ActDelayCountsInTheAnswerAndOnTheDevice) {
  uint64_t since = mark();
  auto r = post("act", R"({"inputs":[{"type":"click","x":5,"y":5,"delay_ms":500},{"type":"click","x":6,"y":6}],"settle_ms":200})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = bodyJson(r);
  // Both clicks gave coordinates, so nothing had to be located and the key is left out altogether.
  EXPECT_FALSE(j.contains("hits"));
  // The delay, then 30 + 40 ms of pauses inside each of the two clicks, then the quiet period: 840
  // ms at the least.
  EXPECT_GE(j["waited_ms"].get<int>(), 500 + 70 + 70 + 200);
  auto got = inputs(since, 6);
  ASSERT_EQ(got.size(), 6u);
  // Messages 0 to 2 are the first click and 3 to 5 the second, so this is the gap from the first
  // release to the second move. The 5 ms below the delay allow for uneven delivery.
  EXPECT_GE(double(got[3].atNs - got[2].atNs) / 1e6, 495);  // the second click waited for the pause
}

TEST_F(Actions, ActStopsAtTheFailingInput) {
  uint64_t since = mark();
  auto r = post("act", R"({"inputs":[{"type":"key","code":"KeyA"},{"type":"click","template":"never-there"},{"type":"key","code":"KeyB"}]})");
  EXPECT_EQ(r.status, 404);
  // The index counts from zero, so inputs[1] is the click. Its error opens with the pixel note
  // because it gave no text for the other layers.
  EXPECT_EQ(str(bodyJson(r), "error").rfind("inputs[1]: 狙いが見つかりませんでした —— ピクセル: ", 0), 0u) << r.body;
  auto got = inputs(since, 2);
  ASSERT_EQ(got.size(), 2u);  // the first input was performed, the third never
  EXPECT_EQ(got[0].msg["code"], "KeyA");

  auto hover = post("act", R"({"inputs":[{"type":"key","code":"KeyA"},{"type":"move","x":1,"y":1},{"type":"hover","x":3}]})");
  EXPECT_EQ(hover.status, 400);
  EXPECT_EQ(str(bodyJson(hover), "error"), "inputs[2]: 知らない type です: hover");

  auto notJson = post("act", R"({"inputs":[{"type":"key"})");
  // The body breaks off before its brackets are closed, so it fails as a whole and the error names
  // no input.
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(str(bodyJson(notJson), "error").rfind("本文が JSON ではありません: ", 0), 0u);
}

TEST_F(Actions, SettleWaitsOutTheBusyCursor) {
  auto r = post("act", R"({"inputs":[{"type":"click","text":"Work"}],"settle_ms":200})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = bodyJson(r);
  EXPECT_EQ(j["settled"], true);
  EXPECT_EQ(j["busy"], false);
  // The bound lies a little under the busy time. A settle that looked only at the picture and the
  // 200 ms quiet period could end well before it.
  EXPECT_GE(j["waited_ms"].get<int>(), 1300) << "the device is busy for about 1.5 s";
  EXPECT_TRUE(showsElement("Done"));

  auto ignoring = post("act", R"({"inputs":[{"type":"click","text":"Work"}],"settle_ms":200,"ignore_busy":true})");
  ASSERT_EQ(ignoring.status, 200) << ignoring.body;
  j = bodyJson(ignoring);
  EXPECT_EQ(j["settled"], true);
  EXPECT_EQ(j["busy"], true);
  // The same click, now answered while the cursor is still busy. Staying under 1200 ms, less than
  // the busy period, shows that the wait did not sit it out.
  EXPECT_LT(j["waited_ms"].get<int>(), 1200);
}

}  // namespace
