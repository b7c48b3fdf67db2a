// orvik-remote-sim from the outside: the real binary on loopback, driven over HTTP and
// WebSocket as the viewer and the tests drive it.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <iostream>
#include <map>
#include <thread>

#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "mini_viewer.h"
#include "support/process.h"

using namespace simtest;
using orvik::Json;
namespace tu = orvik::testutil;
using Clock = std::chrono::steady_clock;

namespace {

// A body that does not parse becomes a null value, leaving it to the caller's checks to fail.
Json jsonOf(const tu::HttpResult& r) {
  auto j = orvik::parseJson(r.body);
  return j ? *j : Json();
}

// Steady-clock time, comparable with the simulator's own stamps only because both processes run on
// one machine and read the same clock.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Width and height of a JPEG, or {0,0} when it does not decode.
std::pair<int, int> jpegSize(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = 0, cs = 0;
  int rc = tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &hh, &sub, &cs);
  // Three bytes per RGB pixel, so 640 by 400 needs 768000. The extra byte keeps the buffer
  // non-empty when the header could not be read.
  std::vector<unsigned char> px(static_cast<size_t>(w) * hh * 3 + 1);
  // Decodes all the pixels, so an image with a good header and a broken body also counts as
  // undecodable. Pitch 0 means rows without padding.
  if (rc == 0) rc = tjDecompress2(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), px.data(), w, 0, hh, TJPF_RGB, 0);
  tjDestroy(h);
  return rc == 0 ? std::make_pair(w, hh) : std::make_pair(0, 0);
}

// One simulator process serves the whole suite, so its state carries over from test to test. Each
// test that calls addDevice therefore picks an id of its own, which keeps event logs, clipboards,
// lockouts and device switches apart. A new test needs an unused id too.
class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new tu::Sim(tu::startSim()); }
  static void TearDownTestSuite() {
    // What the simulator logged explains a failure better than a refused connection does.
    sim_->proc.drain();
    // The count covers the whole test program so far, not just this suite.
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) std::cerr << "sim stderr:\n" << sim_->proc.err;
    delete sim_;
    sim_ = nullptr;
  }
  // Runs after a failed ASSERT as well, so a test may return early with switches set. It resets
  // the service's switches only; those set on a device stay with that device.
  void TearDown() override {
    post("/_sim/faults", "{}");  // the service's switches are shared by every test
  }

  static const std::string& addr() { return sim_->addr; }
  static tu::HttpResult get(const std::string& t, const Headers& h = {}) {
    return tu::httpRequest(addr(), "GET", t, "", h);
  }
  static tu::HttpResult post(const std::string& t, const std::string& body) { return tu::httpRequest(addr(), "POST", t, body); }

  // A device with cheap key derivation so that tests stay fast.
  static void addDevice(const std::string& id, const std::string& extra = "") {
    // The extra text is spliced in before the closing brace, so it must begin with a comma, as in
    // ,"max_attempts":3.
    std::string body = R"({"id":")" + id + R"(","name":"Test )" + id + R"(","platform":"windows","passcode":"2468","iters":1000,"w":640,"h":400,"fps":30)" +
                       extra + "}";
    auto r = post("/_sim/devices", body);
    // ASSERT leaves only this helper, not the test that called it, and requires it to return void.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Returns the whole reply, whose "events" array holds the log entries. An empty sid leaves the
  // filter out and asks for all sessions.
  static Json events(const std::string& id, uint64_t since = 0, const std::string& sid = "") {
    std::string t = "/_sim/devices/" + id + "/events?since=" + std::to_string(since);
    if (!sid.empty()) t += "&sid=" + sid;
    return jsonOf(get(t));
  }
  // The events of one kind in session sid, waiting up to a second for at least `want` of them.
  static std::vector<Json> eventsOf(const std::string& id, const std::string& sid, const std::string& kind, size_t want) {
    std::vector<Json> out;
    // The loop asks at least once and then every 20 ms until this deadline. It returns what it has
    // even when that is too little, so callers must check the count.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    do {
      // Each round reads the log from the start again, so entries kept from the last round would
      // be counted twice.
      out.clear();
      Json all = events(id, 0, sid);  // named: a temporary would die before the loop body
      for (auto& e : all["events"])
        if (e["kind"] == kind) out.push_back(e);
      if (out.size() >= want) break;
      std::this_thread::sleep_for(ms(20));
    } while (Clock::now() < deadline);
    return out;
  }

  // Static because googletest builds a new fixture object for every test, while the process has to
  // outlive them all.
  static tu::Sim* sim_;
};
tu::Sim* SimTest::sim_ = nullptr;

// ---- service: lookup and signalling ----

TEST_F(SimTest, LookupAnswersRegisteredUnknownAndOfflineDevices) {
  struct Case {
    std::string id;
    int status;
    bool online;
    std::string name;
  } cases[] = {
      {"123456789", 200, true, "Sim Desktop"},
      {"987654321", 200, true, "Sim Phone"},
      {"555555555", 200, false, "Sim Offline"},
      {"000000000", 404, false, ""},
  };
  // An offline device is still found, with status 200 and online set to false; only an unknown id
  // gives 404.
  for (auto& c : cases) {
    auto r = get("/api/v1/devices/" + c.id);
    ASSERT_EQ(r.status, c.status) << c.id;
    if (c.status != 200) continue;
    Json j = jsonOf(r);
    EXPECT_EQ(j["id"], c.id);
    EXPECT_EQ(j["name"], c.name);
    EXPECT_EQ(j["online"], c.online);
    EXPECT_TRUE(j["platform"].is_string() && j["version"].is_string()) << r.body;
  }
}

// Counts the messages before the greeting, once with no junk and once with five.
TEST_F(SimTest, SignallingGreetsAfterTheConfiguredJunk) {
  for (int junk : {0, 5}) {
    ASSERT_EQ(post("/_sim/faults", R"({"junk_before_hello":)" + std::to_string(junk) + "}").status, 200);
    WsClient ws;
    ASSERT_TRUE(ws.open(addr(), "/ws/viewer"));
    int before = 0;
    for (;;) {
      auto m = ws.read(ms(3000));
      ASSERT_TRUE(m) << "no hello after " << before << " messages";
      auto j = orvik::parseJson(m->data);
      // Junk need not be JSON, let alone an object, so both are checked before the type is looked
      // up.
      if (j && j->is_object() && (*j)["type"] == "hello") {
        EXPECT_FALSE(orvik::str(*j, "id").empty());
        break;
      }
      ++before;
    }
    // Exact equality catches a lost message as well as an extra one.
    EXPECT_EQ(before, junk);
  }
}

TEST_F(SimTest, RefusalSwitchesAnswerTheirStatus) {
  // Two different codes, so a mix-up between the two endpoints would show.
  ASSERT_EQ(post("/_sim/faults", R"({"refuse_viewer":503,"refuse_relay":403})").status, 200);
  WsClient a, b;
  EXPECT_FALSE(a.open(addr(), "/ws/viewer"));
  EXPECT_EQ(a.status(), 503);
  EXPECT_FALSE(b.open(addr(), "/ws/relay?sid=abcd0123&role=viewer"));
  EXPECT_EQ(b.status(), 403);
  // Malformed switches are refused instead of silently ignored.
  EXPECT_EQ(post("/_sim/faults", R"({"refuse_viewr":503})").status, 400);
  // The switch name is right here but the value is a string where a boolean belongs.
  EXPECT_EQ(post("/_sim/devices/123456789/faults", R"({"silent":"yes"})").status, 400);
}

TEST_F(SimTest, RelayRefusesBadRolesAndASecondViewer) {
  WsClient noRole, first, second;
  EXPECT_FALSE(noRole.open(addr(), "/ws/relay?sid=abcd0001&role=device"));
  EXPECT_EQ(noRole.status(), 400);
  // Stays open until the test ends; the 409 below depends on this viewer still holding the session
  // id.
  ASSERT_TRUE(first.open(addr(), "/ws/relay?sid=abcd0002&role=viewer"));
  EXPECT_FALSE(second.open(addr(), "/ws/relay?sid=abcd0002&role=viewer"));
  EXPECT_EQ(second.status(), 409);
}

// ---- a whole session ----

TEST_F(SimTest, PasscodeSessionGetsAuthOkAndAFirstFrame) {
  addDevice("100000001");
  Viewer v;
  ASSERT_TRUE(v.connect(addr(), "100000001"));
  // The relay's notice comes first, then the device's plain challenge.
  auto first = v.relay.read(ms(3000));
  // Read from the relay directly, because awaitChallenge would skip the notice unseen.
  ASSERT_TRUE(first && first->text);
  EXPECT_EQ(orvik::str(*orvik::parseJson(first->data), "t"), "relay_ready");
  ASSERT_TRUE(v.awaitChallenge());
  const Json& ch = v.challenge();
  // The length of an uncompressed P-256 point, the form that answer() feeds into ECDH.
  EXPECT_EQ(unb64(orvik::str(ch, "host_pub")).value_or("").size(), 65u);
  // The value addDevice registered, not the default of 100000.
  EXPECT_EQ(ch["iters"], 1000);
  EXPECT_TRUE(unb64(orvik::str(ch, "nonce")) && unb64(orvik::str(ch, "auto_salt")) && unb64(orvik::str(ch, "fixed_salt")));

  ASSERT_TRUE(v.sendPlain(v.answer("2468")));
  auto ok = v.waitFor("auth_ok", ms(5000));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["name"], "Test 100000001");
  EXPECT_EQ((*ok)["platform"], "windows");
  EXPECT_EQ((*ok)["monitors"][0]["w"], 640);
  // Compares the whole object, so an additional permission would fail the test too.
  EXPECT_EQ((*ok)["perm"], Json::parse(R"({"input":true,"clip":true,"files":true})"));
  // The only peer is this viewer itself, under the name that answer() sends as "vname".
  ASSERT_EQ((*ok)["peers"].size(), 1u);
  EXPECT_EQ((*ok)["peers"][0]["self"], true);
  EXPECT_EQ((*ok)["peers"][0]["name"], "sim test");

  auto img = v.waitImage(ms(5000));
  ASSERT_TRUE(img);
  // waitFor drops the pictures it passes, so finding number 1 here shows that no frame came before
  // auth_ok.
  EXPECT_EQ(img->seq, 1u);
  EXPECT_EQ(jpegSize(img->jpeg), std::make_pair(640, 400));
  // The size announced in the part header must agree with the size of the decoded JPEG above.
  EXPECT_EQ(std::make_pair(img->w, img->h), std::make_pair(640, 400));
  // The device's counters start at 0 and rise by one per sealed message.
  for (size_t i = 0; i < v.ctrsSeen.size(); i++) EXPECT_EQ(v.ctrsSeen[i], i);

  // A still screen sends nothing more.
  In quiet = v.next(ms(600));
  // Also fails on a control message or a closed relay, not just on another frame.
  EXPECT_EQ(quiet.kind, In::Timeout) << "unexpected message on a still screen";
}

// Sends three inputs with pauses between them and compares the device's log with what was sent and
// when.
TEST_F(SimTest, InputIsRecordedWithCountersAndReceiveTimes) {
  addDevice("100000002");
  Viewer v;
  ASSERT_TRUE(v.login(addr(), "100000002", "2468"));
  ASSERT_TRUE(v.waitImage(ms(5000)));
  struct Step {
    Json ev;
    int pauseMs;
  } steps[] = {
      {Json::parse(R"({"t":"mm","x":100,"y":20})"), 30},
      {Json::parse(R"({"t":"md","b":0,"x":100,"y":20})"), 40},
      {Json::parse(R"({"t":"mu","b":0,"x":100,"y":20})"), 0},
  };
  std::vector<int64_t> sentAt;
  for (auto& s : steps) {
    // Taken before the send, so a correct receive time cannot be earlier.
    sentAt.push_back(nowNs());
    ASSERT_TRUE(v.sendInput(s.ev));
    std::this_thread::sleep_for(ms(s.pauseMs));
  }
  auto got = eventsOf("100000002", v.sid(), "input", 3);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(got[i]["msg"], steps[i].ev);
    // Login sends its answer in plain text and uses up no counter, so the first input carries 0.
    EXPECT_EQ(got[i]["ctr"], i);  // the viewer's own counter, as the device saw it
    EXPECT_EQ(got[i]["flag"], 0);
    int64_t lag = got[i]["at_ns"].get<int64_t>() - sentAt[i];
    EXPECT_GE(lag, 0) << "received before it was sent: clocks not comparable";
    // 15 ms is shorter than the 30 and 40 ms pauses. A device that stamped an input only when the
    // next one arrived would fail on the first two steps.
    EXPECT_LT(lag, 15000000) << "receive time recorded late, step " << i;
  }
  // The connection's history is in the log too, in order.
  std::vector<std::string> conn;
  Json log = events("100000002", 0, v.sid());
  for (auto& e : log["events"])
    if (e["kind"] == "conn") conn.push_back(orvik::str(e["msg"], "t"));
  // At least three, since later connection events may follow; only the order of the first three is
  // fixed.
  ASSERT_GE(conn.size(), 3u);
  EXPECT_EQ(conn[0], "attach");
  EXPECT_EQ(conn[1], "join");
  EXPECT_EQ(conn[2], "auth");
}

TEST_F(SimTest, DamagedSealedMessagesAreDroppedAndTheSessionGoesOn) {
  addDevice("100000003");
  Viewer v;
  ASSERT_TRUE(v.login(addr(), "100000003", "2468"));
  // One byte less than the 28 that nonce and tag take up.
  ASSERT_TRUE(v.sendRaw(false, std::string(27, 'x')));          // too short
  // Long enough at 52 bytes, so it fails at the tag instead. Its all-zero nonce stands for counter
  // 0, the one the next genuine message uses, and that message must still be accepted.
  ASSERT_TRUE(v.sendRaw(false, std::string(12, '\0') + std::string(40, 'y')));  // tag does not verify
  ASSERT_TRUE(v.sendCtrl(Json::parse(R"({"t":"clip","text":"after damage"})")));
  ASSERT_TRUE(v.sendCtrl(Json::parse(R"({"t":"clip_get"})")));
  // The text can come back only if both messages after the damaged ones were opened and handled.
  auto clip = v.waitFor("clip", ms(3000));
  ASSERT_TRUE(clip);
  EXPECT_EQ((*clip)["text"], "after damage");
  // Exactly two drops, logged in the order sent and each with its own reason.
  auto drops = eventsOf("100000003", v.sid(), "drop", 2);
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0]["msg"]["why"], "short");
  EXPECT_EQ(drops[1]["msg"]["why"], "open failed");
}

// With three attempts allowed, the first two failures report 2 and 1 remaining, and the third
// reports the lock instead of 0.
TEST_F(SimTest, WrongPasscodesCountDownThenLock) {
  addDevice("100000004", R"(,"max_attempts":3,"retry_sec":30)");
  struct Want {
    std::string t;
    int value;
  } wants[] = {{"auth_fail", 2}, {"auth_fail", 1}, {"locked", 30}};
  for (auto& w : wants) {
    // A new session for every attempt, so the count has to be kept by the device and not by the
    // connection.
    Viewer v;
    ASSERT_TRUE(v.connect(addr(), "100000004"));
    ASSERT_TRUE(v.awaitChallenge());
    ASSERT_TRUE(v.sendPlain(v.answer("0000")));
    auto got = v.waitFor(w.t, ms(5000));
    ASSERT_TRUE(got) << w.t;
    // The two replies carry their number under different names.
    EXPECT_EQ((*got)[w.t == "locked" ? "retry_sec" : "remaining"], w.value);
  }
  // While locked even the right passcode is answered with the time left.
  Viewer v;
  ASSERT_TRUE(v.connect(addr(), "100000004"));
  ASSERT_TRUE(v.awaitChallenge());
  ASSERT_TRUE(v.sendPlain(v.answer("2468")));
  auto locked = v.waitFor("locked", ms(5000));
  ASSERT_TRUE(locked);
  int left = (*locked)["retry_sec"].get<int>();
  // Allows for one second having passed since the lock began.
  EXPECT_TRUE(left >= 29 && left <= 30) << left;
}

// Three sessions differ only in the key pair: a registered key, an unknown key, and a registered
// key whose signature was made with another private key.
TEST_F(SimTest, ControllerKeyMustBeRegisteredAndSignTheTranscript) {
  auto [pub, priv] = ed25519Pair();
  auto [otherPub, otherPriv] = ed25519Pair();
  addDevice("100000005", R"(,"keys":[")" + pub + R"("])");
  struct Case {
    std::string name, keyPub, keyPriv, want;
  } cases[] = {
      {"registered", pub, priv, "auth_ok"},
      {"unregistered", otherPub, otherPriv, "auth_fail"},
      {"signed by another key", pub, otherPriv, "auth_fail"},
  };
  for (auto& c : cases) {
    Viewer v;
    ASSERT_TRUE(v.connect(addr(), "100000005"));
    ASSERT_TRUE(v.awaitChallenge());
    // The empty passcode leaves both passcode proofs out, so the verdict rests on the key alone.
    ASSERT_TRUE(v.sendPlain(v.answer("", c.keyPub, c.keyPriv)));
    // Takes the first reply whatever it says. waitFor would skip an unexpected verdict and report
    // only a timeout.
    In in = v.next(ms(5000));
    ASSERT_TRUE(in.kind == In::Plain || in.kind == In::Ctrl) << c.name;
    EXPECT_EQ(orvik::str(in.j, "t"), c.want) << c.name;
  }
}

TEST_F(SimTest, StillsClipboardAndElementsAreAnswered) {
  addDevice("100000006");
  Viewer v;
  ASSERT_TRUE(v.login(addr(), "100000006", "2468"));
  ASSERT_TRUE(v.waitImage(ms(5000)));
  // In the second case 640 - 600 leaves a width of 40 and 400 - 380 a height of 20. The last one
  // names no area and gets the whole screen.
  struct Case {
    std::string req;
    int x, y, w, h;
  } cases[] = {
      {R"({"t":"still","x":10,"y":20,"w":100,"h":50})", 10, 20, 100, 50},
      {R"({"t":"still","x":600,"y":380,"w":100,"h":50})", 600, 380, 40, 20},  // clipped to the screen
      {R"({"t":"still"})", 0, 0, 640, 400},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(v.sendCtrl(Json::parse(c.req)));
    // The description has to arrive before its image is complete, because waitFor discards
    // pictures while it looks for the message.
    auto info = v.waitFor("still_info", ms(3000));
    ASSERT_TRUE(info) << c.req;
    EXPECT_EQ(*info, Json::parse(orvik::strf(R"({"t":"still_info","x":%d,"y":%d,"w":%d,"h":%d})", c.x, c.y, c.w, c.h)));
    // The true asks for a still, so ordinary screen frames arriving in between are passed over.
    auto img = v.waitImage(ms(3000), true);
    ASSERT_TRUE(img) << c.req;
    EXPECT_EQ(jpegSize(img->jpeg), std::make_pair(c.w, c.h)) << c.req;
  }
  // Text outside ASCII and markup characters must survive the trip to the device and back
  // unchanged.
  ASSERT_TRUE(v.sendCtrl(Json::parse(R"({"t":"clip","text":"héllo <&>"})")));
  ASSERT_TRUE(v.sendCtrl(Json::parse(R"({"t":"clip_get"})")));
  auto clip = v.waitFor("clip", ms(3000));
  ASSERT_TRUE(clip);
  EXPECT_EQ((*clip)["text"], "héllo <&>");

  ASSERT_TRUE(v.sendCtrl(Json::parse(R"({"t":"elements","all":true,"cdp":false,"max":100})")));
  auto el = v.waitFor("elements", ms(3000));
  ASSERT_TRUE(el);
  ASSERT_TRUE((*el)["items"].is_array() && (*el)["sources"].is_array() && (*el)["notes"].is_array());
  bool work = false;
  // One item of that name is enough; the rest of the list is left open.
  for (auto& it : (*el)["items"]) work = work || it["name"] == "Work";
  EXPECT_TRUE(work) << el->dump();
}

TEST_F(SimTest, IgnoreSwitchesLeaveRequestsUnanswered) {
  addDevice("100000007");
  // Set before the login, so the switches are already in force when the session starts. The login
  // and the first frame must work regardless.
  ASSERT_EQ(post("/_sim/devices/100000007/faults", R"({"no_still":true,"no_clip":true,"no_elements":true})").status, 200);
  Viewer v;
  ASSERT_TRUE(v.login(addr(), "100000007", "2468"));
  ASSERT_TRUE(v.waitImage(ms(5000)));
  for (const char* req : {R"({"t":"still"})", R"({"t":"clip_get"})", R"({"t":"elements","all":false,"cdp":false,"max":10})"})
    ASSERT_TRUE(v.sendCtrl(Json::parse(req)));
  // One wait covers all three requests, since any reply at all would end it early.
  In in = v.next(ms(500));
  EXPECT_EQ(in.kind, In::Timeout) << in.j.dump();
  // The requests were still received and recorded.
  EXPECT_EQ(eventsOf("100000007", v.sid(), "ctrl", 3).size(), 3u);
}

TEST_F(SimTest, SilentDeviceNeverChallenges) {
  addDevice("100000008");
  ASSERT_EQ(post("/_sim/devices/100000008/faults", R"({"silent":true})").status, 200);
  Viewer v;
  ASSERT_TRUE(v.connect(addr(), "100000008"));
  // The relay may still send its own notice, which awaitChallenge skips; only a challenge would
  // make this true.
  EXPECT_FALSE(v.awaitChallenge(ms(700)));
}

TEST_F(SimTest, OfflineDeviceNeverJoins) {
  Viewer v;
  // Succeeds although the device is offline, because connect waits for nothing from it.
  ASSERT_TRUE(v.connect(addr(), "555555555"));
  EXPECT_FALSE(v.awaitChallenge(ms(500)));
}

TEST_F(SimTest, FramesFollowScreenChangesAndRequests) {
  addDevice("100000009");
  Viewer v;
  ASSERT_TRUE(v.login(addr(), "100000009", "2468"));
  auto first = v.waitImage(ms(5000));
  ASSERT_TRUE(first);
  // Typing into the focused field changes the screen: a new frame with a higher number.
  ASSERT_TRUE(v.sendInput(Json::parse(R"({"t":"text","s":"abc"})")));
  auto changed = v.waitImage(ms(3000));
  ASSERT_TRUE(changed);
  // Only a higher number is required, as the typing may cause more than one frame.
  EXPECT_GT(changed->seq, first->seq);
  // Different bytes show that the screen was drawn anew and the old picture was not just sent
  // again.
  EXPECT_NE(changed->jpeg, first->jpeg);
  // Asked for, a frame comes even though nothing changed.
  ASSERT_EQ(v.next(ms(300)).kind, In::Timeout);
  auto r = post("/_sim/devices/100000009/frame", "");
  // The reply counts the viewers the frame went to, one here.
  ASSERT_EQ(jsonOf(r)["sent"], 1) << r.body;
  auto fresh = v.waitImage(ms(3000));
  ASSERT_TRUE(fresh);
  EXPECT_GT(fresh->seq, changed->seq);
}

// A steady device streams a still screen at its frame rate, and its send log gives, for each
// image number a viewer got, a send time no later than the receipt; stills stay out of it.
TEST_F(SimTest, SteadyDeviceStreamsAStillScreenAndLogsEachImageSent) {
  addDevice("100000021", R"(,"fps":20,"steady":true)");
  // Taken before the login, so every send of this session falls after it.
  const int64_t startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  Viewer v;
  ASSERT_TRUE(v.login(addr(), "100000021", "2468"));
  std::map<uint32_t, int64_t> gotAt;  // image number -> receipt time
  // Zero stands for no still seen yet.
  uint32_t stillSeq = 0;
  ASSERT_TRUE(v.sendCtrl(Json::parse(R"({"t":"still","x":0,"y":0,"w":64,"h":64})")));
  auto deadline = Clock::now() + std::chrono::seconds(5);
  // Ends once six different screen images and the still have arrived. At 20 frames a second that
  // takes about 0.3 seconds, so the 5-second limit matters only on failure.
  while ((gotAt.size() < 6 || stillSeq == 0) && Clock::now() < deadline) {
    In in = v.next(ms(1000));
    if (in.kind != In::Picture) continue;
    if (in.img.flags & 1) {
      stillSeq = in.img.seq;
      continue;
    }
    // Stamped after next() has returned, that is, after the last part arrived, so it cannot
    // precede the send.
    gotAt[in.img.seq] = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
  ASSERT_GE(gotAt.size(), 6u) << "no input, yet the screen keeps coming";
  ASSERT_NE(stillSeq, 0u);

  Json log = jsonOf(get("/_sim/devices/100000021/sent?since_ns=" + std::to_string(startNs)));
  ASSERT_EQ(log["viewers"].size(), 1u) << log.dump();
  EXPECT_EQ(log["viewers"][0]["sid"], v.sid());
  std::map<uint32_t, int64_t> sentAt;
  // Each log entry is a pair of image number and send time.
  for (auto& e : log["viewers"][0]["sent"]) sentAt[e[0].get<uint32_t>()] = e[1].get<int64_t>();
  EXPECT_FALSE(sentAt.count(stillSeq)) << "a still is not a screen image";
  // Checked in one direction only: the log may also hold images that were sent after this viewer
  // stopped reading.
  for (auto& [seq, at] : gotAt) {
    ASSERT_TRUE(sentAt.count(seq)) << "image " << seq << " missing from " << log.dump();
    EXPECT_GE(sentAt[seq], startNs);
    EXPECT_LE(sentAt[seq], at) << "image " << seq << " logged after it arrived";
  }
  // since_ns leaves out what went before.
  const int64_t lastNs = sentAt.rbegin()->second;
  Json later = jsonOf(get("/_sim/devices/100000021/sent?since_ns=" + std::to_string(lastNs)));
  ASSERT_FALSE(later["viewers"][0]["sent"].empty());
  // The first entry of the later reply must not predate the time asked for.
  EXPECT_GE(later["viewers"][0]["sent"][0][1].get<int64_t>(), lastNs);
}

TEST_F(SimTest, ForbiddenInputIsRecordedButNotApplied) {
  addDevice("100000010");
  Viewer v;
  ASSERT_TRUE(v.login(addr(), "100000010", "2468"));
  ASSERT_TRUE(v.waitImage(ms(5000)));
  // Makes the device send a message of the test's choosing; "sent" confirms that it reached the
  // one viewer.
  ASSERT_EQ(jsonOf(post("/_sim/devices/100000010/send", R"({"msg":{"t":"perm","input":false}})"))["sent"], 1);
  // Waiting for the message here ensures that the permission is withdrawn before any input goes
  // out.
  auto perm = v.waitFor("perm", ms(3000));
  ASSERT_TRUE(perm);
  EXPECT_EQ((*perm)["input"], false);
  ASSERT_TRUE(v.sendInput(Json::parse(R"({"t":"text","s":"nope"})")));
  // Once the input is in the log the device has certainly received it, so the silence checked next
  // is not mere delay.
  EXPECT_EQ(eventsOf("100000010", v.sid(), "input", 1).size(), 1u);
  EXPECT_EQ(v.next(ms(400)).kind, In::Timeout) << "the screen changed although input is forbidden";
}

TEST_F(SimTest, TwoViewersOnOneDeviceSeeEachOther) {
  addDevice("100000011");
  Viewer a, b;
  ASSERT_TRUE(a.login(addr(), "100000011", "2468"));
  auto okB = b.login(addr(), "100000011", "2468");
  ASSERT_TRUE(okB);
  EXPECT_EQ((*okB)["peers"].size(), 2u);
  // The first viewer is told about the newcomer without asking.
  auto peers = a.waitFor("peers", ms(3000));
  ASSERT_TRUE(peers);
  ASSERT_EQ((*peers)["peers"].size(), 2u);
  int selves = 0;
  // Adds 1 for every entry marked as self. Exactly one may be, or a viewer could not tell which
  // entry is its own.
  for (auto& p : (*peers)["peers"]) selves += p["self"].get<bool>();
  EXPECT_EQ(selves, 1);
  // Each session has its own keys and stream (a's first frame went by while it waited above).
  ASSERT_TRUE(b.waitImage(ms(3000)));
  ASSERT_EQ(jsonOf(post("/_sim/devices/100000011/frame", ""))["sent"], 2);
  // Each viewer must open and decode its own copy, which works only if the frame was sealed
  // separately under each session's key.
  ASSERT_TRUE(a.waitImage(ms(3000)));
  ASSERT_TRUE(b.waitImage(ms(3000)));
}

TEST_F(SimTest, ByeClosesTheRelayNormally) {
  addDevice("100000012");
  Viewer v;
  ASSERT_TRUE(v.login(addr(), "100000012", "2468"));
  ASSERT_TRUE(v.sendCtrl(Json::parse(R"({"t":"bye"})")));
  In in;
  // Reads past frames and messages still on their way until the relay ends or stays quiet for
  // three seconds.
  do in = v.next(ms(3000));
  while (in.kind != In::Closed && in.kind != In::Timeout);
  EXPECT_EQ(in.kind, In::Closed);
  // 1000 is WebSocket's code for a normal closure.
  EXPECT_EQ(v.relay.closeCode(), 1000);
}

TEST_F(SimTest, RelayDropsAfterTheConfiguredNumberOfMessages) {
  addDevice("100000013");
  // The count covers what viewer and device exchange. The relay's own relay_ready notice is not
  // part of it, as the numbering below shows.
  ASSERT_EQ(post("/_sim/faults", R"({"relay_drop_after":3})").status, 200);
  Viewer v;
  ASSERT_TRUE(v.connect(addr(), "100000013"));
  ASSERT_TRUE(v.awaitChallenge());             // 1: challenge
  ASSERT_TRUE(v.sendPlain(v.answer("2468")));  // 2: the answer
  ASSERT_TRUE(v.waitFor("auth_ok", ms(5000)));  // 3: auth_ok, then the relay goes
  In in;
  do in = v.next(ms(3000));
  while (in.kind != In::Closed && in.kind != In::Timeout);
  // The closure may be noticed only after items already on their way have been read, hence the
  // loop.
  EXPECT_EQ(in.kind, In::Closed);
  EXPECT_EQ(v.relay.closeCode(), 0) << "the drop must look like a lost connection, not a close";
}

TEST_F(SimTest, FloodedImagesNeverComplete) {
  addDevice("100000014");
  Viewer v;
  ASSERT_TRUE(v.login(addr(), "100000014", "2468"));
  ASSERT_TRUE(v.waitImage(ms(5000)));
  ASSERT_EQ(post("/_sim/devices/100000014/faults", R"({"flood_partials":true})").status, 200);
  // next() records the counter of every part it opens, so this list grows even though no image is
  // ever finished.
  size_t before = v.ctrsSeen.size();
  EXPECT_FALSE(v.waitImage(ms(500)));
  EXPECT_GT(v.ctrsSeen.size(), before + 3) << "flooding sends parts continuously";
  ASSERT_EQ(post("/_sim/devices/100000014/faults", "{}").status, 200);
  ASSERT_EQ(jsonOf(post("/_sim/devices/100000014/frame", ""))["sent"], 1);
  // A complete image must come through despite the unfinished ones still held; next() then drops
  // those with lower numbers.
  EXPECT_TRUE(v.waitImage(ms(3000)));
}

TEST_F(SimTest, TwentyConcurrentSessionsAllStream) {
  addDevice("100000015");
  constexpr int kN = 20;
  // Counted from many threads at once, so it has to be atomic.
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  // All slots exist before the threads start, and each thread fills only its own. The viewers
  // outlive the threads, so all sessions are still open when the device is queried below.
  std::vector<std::unique_ptr<Viewer>> vs(kN);
  for (int i = 0; i < kN; i++)
    ts.emplace_back([&, i] {
      vs[i] = std::make_unique<Viewer>();
      if (vs[i]->login(addr(), "100000015", "2468", ms(20000)) && vs[i]->waitImage(ms(10000))) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kN);
  auto dev = jsonOf(get("/_sim/devices/100000015"));
  // The device itself must list every session, not merely have served each in turn.
  EXPECT_EQ(dev["viewers"].size(), static_cast<size_t>(kN));
}

TEST_F(SimTest, TwoHundredLongPollsWakeOnOneEvent) {
  addDevice("100000016");
  // Starting from the current end of the log, a poll finds nothing to return until something new
  // happens.
  uint64_t next = jsonOf(get("/_sim/devices/100000016/events"))["next"].get<uint64_t>();
  constexpr int kN = 200;
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int i = 0; i < kN; i++)
    ts.emplace_back([&] {
      // Each poll may wait up to 10 seconds, twice the 5 seconds allowed below, so a poll that
      // merely ran out would fail the test.
      auto r = get("/_sim/devices/100000016/events?wait_ms=10000&since=" + std::to_string(next));
      if (r.status == 200 && jsonOf(r)["events"].size() >= 1) ++woken;
    });
  std::this_thread::sleep_for(ms(500));  // let every poll park
  Viewer v;
  ASSERT_TRUE(v.connect(addr(), "100000016"));  // the device records "attach"
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken.load(), kN);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "polls ended by their limit, not by the event";
}

TEST_F(SimTest, DeviceObjectsAreCheckedAndListed) {
  // Only the first body is valid, with nothing but an id. The others each break one rule: an empty
  // id, a path in the id, a width of the wrong type, a zero frame rate, a malformed key and text
  // that is not JSON.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"id":"200000001"})", 200},
      {R"({"id":""})", 400},
      {R"({"id":"../x"})", 400},
      {R"({"id":"200000002","w":"wide"})", 400},
      {R"({"id":"200000003","fps":0})", 400},
      {R"({"id":"200000004","keys":["short"]})", 400},
      {"not json", 400},
  };
  for (auto& c : cases) EXPECT_EQ(post("/_sim/devices", c.body).status, c.status) << c.body;
  Json d = jsonOf(get("/_sim/devices/200000001"));
  // The device was registered with an id alone, so these values are the defaults.
  EXPECT_EQ(d["iters"], 100000);
  EXPECT_EQ(d["part_size"], 16384);
  EXPECT_EQ(d["online"], true);
  bool listed = false;
  Json list = jsonOf(get("/_sim/devices"));
  for (auto& e : list["devices"]) listed = listed || e["id"] == "200000001";
  EXPECT_TRUE(listed);
  // The screen is served as a plain JPEG over HTTP, with no session needed; this is one of the
  // built-in devices.
  auto shot = get("/_sim/devices/123456789/screen");
  ASSERT_EQ(shot.status, 200);
  EXPECT_EQ(jpegSize(shot.body), std::make_pair(1280, 800));
}

// ---- separate processes ----

TEST(SimProcess, OrganisationTokenGuardsTheServiceButNotTheControlApi) {
  auto s = tu::startSim({"--org-token", "s3cret"});
  // No token, a wrong token, the right token without the Bearer prefix, and the correct header.
  struct Case {
    Headers h;
    int status;
  } cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "s3cret"}}, 401},
      {{{"Authorization", "Bearer s3cret"}}, 200},
  };
  for (auto& c : cases) EXPECT_EQ(tu::httpRequest(s.addr, "GET", "/api/v1/devices/123456789", "", c.h).status, c.status);
  // The WebSocket endpoint must apply the same check, refusing during the handshake.
  WsClient bare, good;
  EXPECT_FALSE(bare.open(s.addr, "/ws/viewer"));
  EXPECT_EQ(bare.status(), 401);
  EXPECT_TRUE(good.open(s.addr, "/ws/viewer", {{"Authorization", "Bearer s3cret"}}));
  // Sent without a token: the control API stays open.
  EXPECT_EQ(tu::httpRequest(s.addr, "GET", "/_sim/devices").status, 200);
}

TEST(SimProcess, RefusesNonLoopbackAddresses) {
  auto r = tu::runProc({tu::binPath("orvik-remote-sim"), "--addr", "0.0.0.0:0"});
  EXPECT_EQ(r.status, 2);
  // The message has to name the reason, since the exit status alone could come from another
  // startup error.
  EXPECT_NE(r.err.find("loopback"), std::string::npos) << r.err;
}

TEST(SimProcess, ConfigFileReplacesTheDefaultDevices) {
  std::string dir = tu::makeTempDir();
  std::string path = dir + "/devices.json";
  // writeFile returns an error, so a false result means the file was written.
  ASSERT_FALSE(orvik::writeFile(path, R"({"devices":[{"id":"300000001","name":"From File","passcode":"1"}]})"));
  auto s = tu::startSim({"--config", path});
  EXPECT_EQ(tu::httpRequest(s.addr, "GET", "/api/v1/devices/300000001").status, 200);
  // 123456789 exists when no file is given, so 404 shows that the file's list replaces the
  // built-in one instead of adding to it.
  EXPECT_EQ(tu::httpRequest(s.addr, "GET", "/api/v1/devices/123456789").status, 404);
}

TEST(SimProcess, TerminationEndsPromptlyWithSessionsOpen) {
  auto s = tu::startSim();
  Viewer v;
  // The session stays open while the signal is sent, so shutdown has to cope with live
  // connections.
  ASSERT_TRUE(v.login(s.addr, "123456789", "246810", ms(15000)));
  auto t0 = Clock::now();
  // Exit status 0 means an orderly end; a process killed by the signal would not report it.
  EXPECT_EQ(s.proc.signalAndWait(SIGTERM, ms(5000)), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
