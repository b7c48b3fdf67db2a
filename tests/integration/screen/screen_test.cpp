// The screen, display and clipboard endpoints through the real `serve` against the stand-in
// service: what the caller gets and what the device received.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/image.h"
#include "integration/registry/agent_sim.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;
using std::chrono::steady_clock;

namespace {

// Drives the frame, still, clipboard, monitor and quality endpoints of one agent shared by the
// suite, and compares the answers with what simulated devices sent or received. A test usually
// opens its own session and waits for the first frame, whose sequence number is then the reference
// for polls. To check outgoing messages it notes the device's event position first, makes the
// request, and reads the messages from that position on. Sessions are mostly left open, so
// anything counted on the agent includes those of earlier tests. The simulated screens stand
// still: a test that needs a new frame has to force one.
constexpr const char* kDesk = "333000111";  // windows, 320x240
constexpr const char* kPhone = "333000222";  // android, 240x320
constexpr const char* kBroken = "333000333";  // sends images that never complete

// One service and one `serve` for the suite: sessions are cheap, processes are not.
class Screen : public ::testing::Test {
 protected:
  // Devices and their faults are set up before the agent starts, so no session can see the broken
  // device without its fault.
  static void SetUpTestSuite() {
    sim_ = new Sim(startSim());
    putDevice(*sim_, deviceConfig(kDesk, "Desk", "windows", 320, 240, "1234"));
    putDevice(*sim_, deviceConfig(kPhone, "Phone", "android", 240, 320, "5678"));
    Json broken = deviceConfig(kBroken, "Broken", "windows", 96, 64, "9999");
    broken["fps"] = 2;
    putDevice(*sim_, broken);
    setDeviceFaults(*sim_, kBroken, Json{{"flood_partials", true}});
    agent_ = new Agent(startAgentFor(*sim_));
  }
  // The agent goes first, so that its service is still there while it ends.
  static void TearDownTestSuite() {
    delete agent_;
    delete sim_;
  }
  static Sim& sim() { return *sim_; }
  static Agent& agent() { return *agent_; }

  // A session with its first frame in place; returns the sid and the frame's sequence number.
  static std::pair<std::string, uint32_t> sessionWithFrame(const char* device, const char* pass) {
    // Returns an empty sid when the open fails, and callers must check for that. ASSERT macros
    // cannot be used in here because they need a function returning void.
    std::string sid = openSession(agent(), device, pass);
    if (sid.empty()) return {"", 0};
    auto f = agent().get("/sessions/" + sid + "/frame?timeout_ms=5000");
    EXPECT_EQ(f.status, 200) << f.body;
    // The leading "0" makes a missing header read as 0, where `std::stoul` would throw on an empty
    // string. It changes no real number: "017" is still 17 in base ten.
    return {sid, static_cast<uint32_t>(std::stoul("0" + f.header("X-Frame-Seq")))};
  }

  static Sim* sim_;
  static Agent* agent_;
};
Sim* Screen::sim_ = nullptr;
Agent* Screen::agent_ = nullptr;

// A missing header reads as 0 here too, so 0 does not prove that the header was sent.
uint32_t seqOf(const HttpResult& r) { return static_cast<uint32_t>(std::stoul("0" + r.header("X-Frame-Seq"))); }

// The ASSERT leaves this helper only, not the calling test, which goes on with a recorded failure.
void forceFrame(const Sim& sim, const std::string& id) {
  auto r = simCall(sim, "POST", "/_sim/devices/" + id + "/frame");
  ASSERT_EQ(r.status, 200) << r.body;
}

}  // namespace

TEST_F(Screen, FrameAnswersTheLatestImageWithItsHeaders) {
  auto [sid, seq] = sessionWithFrame(kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  auto r = agent().get("/sessions/" + sid + "/frame");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  // The screen has not changed since the session was set up, so the same frame is served again.
  EXPECT_EQ(seqOf(r), seq);
  EXPECT_EQ(r.header("X-Frame-Width"), "320");
  EXPECT_EQ(r.header("X-Frame-Height"), "240");
  EXPECT_FALSE(r.header("X-Frame-Age-Ms").empty());
  EXPECT_EQ(r.header("X-Frame-Stale"), "");
  // Stops the test before the first two bytes are read from a body that is too short.
  ASSERT_GT(r.body.size(), 100u);
  // A JPEG starts with the bytes FF D8. The cast is needed because a signed `char` would hold FF
  // as -1.
  EXPECT_EQ(static_cast<unsigned char>(r.body[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(r.body[1]), 0xD8);
  // The state map describes the same image.
  Json st = bodyJson(agent().get("/sessions/" + sid));
  EXPECT_EQ(st["frame"]["seq"], seq);
  EXPECT_EQ(st["frame"]["bytes"], r.body.size());
  // HEAD: the same headers, no body.
  auto h = agent().call("HEAD", "/sessions/" + sid + "/frame");
  EXPECT_EQ(h.status, 200);
  // The length is that of the body a GET returns, although HEAD sends none.
  EXPECT_EQ(h.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_TRUE(h.body.empty());
}

// The header names of an answer, in order, and their values except the age (which moves).
std::vector<std::pair<std::string, std::string>> headersWithoutAge(const HttpResult& r) {
  // A vector of pairs keeps order and repeated names, so comparing two of them checks both. The
  // age is blanked and not removed, which still proves that the header is present.
  std::vector<std::pair<std::string, std::string>> out;
  for (auto [k, v] : r.headers) out.emplace_back(k, k == "X-Frame-Age-Ms" ? "" : v);
  return out;
}

TEST_F(Screen, ScaledFrameFitsTheBoxAndSaysHow) {
  auto [sid, seq] = sessionWithFrame(kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  auto [phone, phoneSeq] = sessionWithFrame(kPhone, "5678");
  ASSERT_FALSE(phone.empty());
  const std::string base = "/sessions/" + sid + "/frame";
  const auto plain = agent().get(base);
  ASSERT_EQ(plain.status, 200);
  // The scale is the smaller of the two ratios and at most 1. For 320x240 in a 160x160 box the
  // ratios are 0.5 and 0.667, so 0.5 gives 160x120. For the 240x320 phone in 120x120 they are 0.5
  // and 0.375, so 0.375 gives 90x120.
  struct Case {
    std::string target;
    int w, h;
    const char* scale;
    int srcW, srcH;
  } cases[] = {
      {base + "?max_w=200", 200, 150, "0.625", 320, 240},
      {base + "?max_h=60", 80, 60, "0.25", 320, 240},
      {base + "?max_w=160&max_h=160", 160, 120, "0.5", 320, 240},
      {base + "?max_w=0&max_h=120", 160, 120, "0.5", 320, 240},  // a bound of 0 is none
      {base + "?max_w=1000&max_h=1000", 320, 240, "1", 320, 240},  // never grown
      {"/sessions/" + phone + "/frame?max_w=120&max_h=120", 90, 120, "0.375", 240, 320},
  };
  for (auto& c : cases) {
    auto r = agent().get(c.target);
    ASSERT_EQ(r.status, 200) << c.target << " " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "image/jpeg") << c.target;
    EXPECT_EQ(r.header("X-Frame-Width"), std::to_string(c.w)) << c.target;
    EXPECT_EQ(r.header("X-Frame-Height"), std::to_string(c.h)) << c.target;
    EXPECT_EQ(r.header("X-Frame-Scale"), c.scale) << c.target;
    EXPECT_EQ(r.header("X-Frame-Source-Width"), std::to_string(c.srcW)) << c.target;
    EXPECT_EQ(r.header("X-Frame-Source-Height"), std::to_string(c.srcH)) << c.target;
    EXPECT_FALSE(r.header("X-Frame-Age-Ms").empty()) << c.target;
    // Scaling keeps the sequence number of its source frame. The source width is enough to tell
    // which device a row belongs to.
    EXPECT_EQ(seqOf(r), c.srcW == 320 ? seq : phoneSeq) << c.target;
    // The picture really is that size, with the device's aspect.
    auto img = decodeImage(r.body);
    // The decoded image may be read only after this check, so a failure has to stop the test.
    ASSERT_TRUE(img.ok()) << c.target << " " << img.err.msg;
    EXPECT_EQ(img->w, c.w) << c.target;
    EXPECT_EQ(img->h, c.h) << c.target;
    EXPECT_NEAR(double(img->w) / img->h, double(c.srcW) / c.srcH, 0.02) << c.target;
  }
  // Already small enough and no quality asked: the frame's own bytes.
  EXPECT_EQ(agent().get(base + "?max_w=1000").body, plain.body);

  // Two polls of one frame get the very same bytes (one encode, kept).
  auto a = agent().get(base + "?max_w=200");
  auto b = agent().get(base + "?max_w=200");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(seqOf(a), seqOf(b));

  // quality: lower gives fewer bytes; clamped to 1..100; absent is 80.
  auto low = agent().get(base + "?max_w=200&quality=10");
  auto high = agent().get(base + "?max_w=200&quality=95");
  ASSERT_EQ(low.status, 200);
  ASSERT_EQ(high.status, 200);
  // Both requests scale the same frame to the same size, so quality is the only difference.
  EXPECT_LT(low.body.size(), high.body.size());
  EXPECT_LT(low.body.size(), a.body.size());
  // -3 is raised to 1 and 1000 is lowered to 100, so the bytes equal those at the limits.
  EXPECT_EQ(agent().get(base + "?max_w=200&quality=-3").body, agent().get(base + "?max_w=200&quality=1").body);
  EXPECT_EQ(agent().get(base + "?max_w=200&quality=1000").body, agent().get(base + "?max_w=200&quality=100").body);
  EXPECT_EQ(agent().get(base + "?max_w=200&quality=80").body, a.body);
  // A quality asked for is honoured even when nothing shrinks.
  auto same = agent().get(base + "?max_w=1000&quality=10");
  EXPECT_NE(same.body, plain.body);
  // The picture was encoded anew but kept its full width.
  EXPECT_EQ(decodeImage(same.body)->w, 320);

  // The long poll scales the next frame when it comes.
  auto poll = std::async(std::launch::async, [&, seq = seq] {
    return agent().get(base + "?max_w=200&since_seq=" + std::to_string(seq) + "&timeout_ms=8000");
  });
  // Still waiting after 300 ms: the scaled path must not answer with the frame the caller already
  // has.
  EXPECT_EQ(poll.wait_for(300ms), std::future_status::timeout);
  forceFrame(sim(), kDesk);
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
  auto next = poll.get();
  EXPECT_EQ(next.status, 200);
  EXPECT_GT(seqOf(next), seq);
  EXPECT_EQ(next.header("X-Frame-Width"), "200");
  // The number taken from a scaled answer works as `since_seq` for the next scaled request:
  // nothing is newer, hence 204.
  EXPECT_EQ(agent().get(base + "?max_w=200&since_seq=" + std::to_string(seqOf(next))).status, 204);
}

TEST_F(Screen, WithoutAUsableBoundTheFrameAnswerIsUnchanged) {
  auto [sid, seq] = sessionWithFrame(kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  const std::string base = "/sessions/" + sid + "/frame";
  const auto plain = agent().get(base);
  ASSERT_EQ(plain.status, 200);
  // The complete header list in order. An added scale or source-size header would fail the
  // comparison, which is how an unscaled answer is recognised. The age is empty to match
  // `headersWithoutAge`.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "image/jpeg"},
      {"X-Frame-Seq", std::to_string(seq)},
      {"X-Frame-Width", "320"},
      {"X-Frame-Height", "240"},
      {"X-Frame-Age-Ms", ""},
      {"Content-Length", std::to_string(plain.body.size())},
      {"Connection", "close"},  // the test client asks for it
  };
  EXPECT_EQ(headersWithoutAge(plain), want);
  // Bounds that are not positive integers are ignored like the other integer queries, and a
  // quality alone scales nothing.
  for (const char* q : {"max_w=abc", "max_w=0&max_h=-4", "max_h=", "quality=10", "max_w=1.5e3"}) {
    auto r = agent().get(base + "?" + q);
    EXPECT_EQ(r.status, 200) << q;
    // Equal bytes show that the frame was passed through and not encoded again, also for
    // `quality=10` alone.
    EXPECT_EQ(r.body, plain.body) << q;
    EXPECT_EQ(headersWithoutAge(r), want) << q;
  }
}

TEST_F(Screen, SinceSeqDecidesBetween200And204WithoutWaiting) {
  auto [sid, seq] = sessionWithFrame(kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  // The number is cut to 32 unsigned bits and compared with the current frame: -1 becomes the
  // largest value, 4294967296 becomes 0. A frame is returned only if its number is greater.
  struct Case {
    std::string query;
    int status;
  } cases[] = {
      {"since_seq=" + std::to_string(seq), 204},
      {"since_seq=" + std::to_string(seq - 1), 200},
      {"since_seq=-1", 204},          // 4294967295: nothing is ever newer
      {"since_seq=4294967296", 200},  // the low 32 bits: 0
      {"since_seq=abc", 200},         // not an integer: the default 0
      {"since_seq=" + std::to_string(seq) + "&timeout_ms=-5", 204},
  };
  for (auto& c : cases) {
    auto t0 = steady_clock::now();
    auto r = agent().get("/sessions/" + sid + "/frame?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    // No row names a positive `timeout_ms`, so 204 must come at once as well; -5 counts as no
    // waiting.
    EXPECT_LT(steady_clock::now() - t0, 1000ms) << c.query;
    if (c.status == 204) {
      // A 204 has no content, so neither a body nor a type may be sent.
      EXPECT_TRUE(r.body.empty()) << c.query;
      EXPECT_EQ(r.header("Content-Type"), "") << c.query;
    }
  }
}

TEST_F(Screen, WithoutSinceSeqAnImageNumberedZeroIsNew) {
  // A device that numbers its images from 0: its first frame is "no newer than 0", yet a caller
  // that names no since_seq has no image and gets it.
  Json dev = deviceConfig("333000555", "Zero", "windows", 160, 120, "5555");
  // Makes 0 a real frame number, which a plain "newer than the default 0" test would never let
  // through.
  dev["first_seq"] = 0;
  putDevice(sim(), dev);
  std::string sid = openSession(agent(), "333000555", "5555");
  ASSERT_FALSE(sid.empty());
  const std::string base = "/sessions/" + sid + "/frame";
  // The waiting time gives the first frame a chance to arrive after the open.
  auto r = agent().get(base + "?timeout_ms=5000");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, because `seqOf` would also give 0 if the header were missing.
  EXPECT_EQ(r.header("X-Frame-Seq"), "0");
  EXPECT_EQ(agent().get(base).status, 200);
  EXPECT_EQ(agent().get(base + "?since_seq=").status, 200);  // an empty value names nothing
  // The scaled path follows the same rule for a caller without `since_seq`.
  EXPECT_EQ(agent().get(base + "?max_w=80").header("X-Frame-Width"), "80");
  // Naming a number keeps its meaning: only a newer image.
  for (const char* q : {"since_seq=0", "since_seq=abc", "since_seq=-1", "since_seq=0&max_w=80"})
    EXPECT_EQ(agent().get(base + "?" + q).status, 204) << q;
}

TEST_F(Screen, LongPollIsAnsweredWhenTheNextFrameArrives) {
  auto [sid, seq] = sessionWithFrame(kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  // `sid` and `seq` come from a structured binding, which a lambda cannot capture directly before
  // C++20; the initialisers copy them into ordinary variables.
  auto poll = std::async(std::launch::async, [&, sid = sid, seq = seq] {
    auto r = agent().get("/sessions/" + sid + "/frame?since_seq=" + std::to_string(seq) + "&timeout_ms=8000");
    // The time is taken in the polling thread, so a late wake-up of the test thread does not count
    // as latency.
    return std::make_pair(r, steady_clock::now());
  });
  // Nothing changes on the still screen: the request keeps waiting.
  EXPECT_EQ(poll.wait_for(400ms), std::future_status::timeout);
  // Taken before the frame is forced, because the poll may be answered before `forceFrame`
  // returns.
  auto sent = steady_clock::now();
  forceFrame(sim(), kDesk);
  ASSERT_EQ(poll.wait_for(5s), std::future_status::ready);
  auto [r, at] = poll.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_GT(seqOf(r), seq);
  // Far below the 8 s limit, so the new frame ended the wait and not the timeout.
  EXPECT_LT(at - sent, 1500ms);
}

TEST_F(Screen, LongPollWithoutANewFrameEndsWith204AfterItsLimit) {
  auto [sid, seq] = sessionWithFrame(kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  auto t0 = steady_clock::now();
  auto r = agent().get("/sessions/" + sid + "/frame?since_seq=" + std::to_string(seq) + "&timeout_ms=700");
  auto took = steady_clock::now() - t0;
  EXPECT_EQ(r.status, 204);
  // The lower bound shows that the request really waited; 50 ms below the 700 ms limit are allowed
  // for timing differences.
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 3000ms);
}

TEST_F(Screen, LongPollEndsWithTheSession) {
  auto [sid, seq] = sessionWithFrame(kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  auto poll = std::async(std::launch::async, [&, sid = sid, seq = seq] {
    // A limit of 30 s, so an answer within the 3 s allowed below can only come from closing the
    // session.
    return agent().get("/sessions/" + sid + "/frame?since_seq=" + std::to_string(seq) + "&timeout_ms=30000");
  });
  EXPECT_EQ(poll.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(agent().del("/sessions/" + sid).status, 200);
  ASSERT_EQ(poll.wait_for(3s), std::future_status::ready);
  // A poll already waiting ends with 204, not with the 410 that a request made after the close
  // would get.
  EXPECT_EQ(poll.get().status, 204);
}

TEST_F(Screen, StaleHeaderFollowsMaxAge) {
  auto [sid, seq] = sessionWithFrame(kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  // Makes the frame at least 60 ms old, well past the limit of 20 ms tried first.
  std::this_thread::sleep_for(60ms);
  auto base = "/sessions/" + sid + "/frame?max_age_ms=";
  EXPECT_EQ(agent().get(base + "20").header("X-Frame-Stale"), "1");
  // 0 switches the limit off; it does not make any age stale.
  EXPECT_EQ(agent().get(base + "0").header("X-Frame-Stale"), "");
  EXPECT_EQ(agent().get(base + "600000").header("X-Frame-Stale"), "");
  EXPECT_GE(std::stoll(agent().get(base + "0").header("X-Frame-Age-Ms")), 50);
}

TEST_F(Screen, NoFrameYetAnswers503AlsoAfterWaiting) {
  std::string sid = openSession(agent(), kBroken, "9999");
  ASSERT_FALSE(sid.empty());
  // Without a waiting time the missing frame is reported at once.
  auto r = agent().get("/sessions/" + sid + "/frame");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(str(bodyJson(r), "error"), "まだ 1 枚も画面が来ていません");
  auto t0 = steady_clock::now();
  // With a frame in place `since_seq=-1` would give 204. Here there has never been one, so after
  // the full wait the answer is still 503.
  r = agent().get("/sessions/" + sid + "/frame?timeout_ms=500&since_seq=-1");
  auto took = steady_clock::now() - t0;
  EXPECT_EQ(r.status, 503);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2500ms);
}

TEST_F(Screen, StillOfARegionFromTheDesktopDevice) {
  auto [sid, seq] = sessionWithFrame(kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  // Noted before the request, so that stills asked for by earlier sessions to this shared device
  // are not counted.
  uint64_t since = simEventsNext(sim(), kDesk);
  auto r = agent().post("/sessions/" + sid + "/still", R"({"x":10,"y":20,"w":100,"h":50})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.header("X-Still-Region"), "10,20,100,50");
  EXPECT_EQ(r.header("X-Frame-Width"), "100");
  EXPECT_EQ(r.header("X-Frame-Height"), "50");
  // A still is an image of its own and not a numbered frame, so it has neither a sequence number
  // nor an age.
  EXPECT_EQ(r.header("X-Frame-Seq"), "");
  EXPECT_EQ(r.header("X-Frame-Age-Ms"), "");
  auto asks = ctrlMessages(sim(), kDesk, since, "still");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["x"], 10);
  EXPECT_EQ(asks[0]["w"], 100);

  // w of 0: the whole screen, and the device is asked without a region.
  since = simEventsNext(sim(), kDesk);
  // One zero dimension cancels the whole region: x, y and h are dropped too, and the answer covers
  // 320x240.
  r = agent().post("/sessions/" + sid + "/still", R"({"x":10,"y":20,"w":0,"h":50})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("X-Still-Region"), "0,0,320,240");
  asks = ctrlMessages(sim(), kDesk, since, "still");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_FALSE(asks[0].contains("x"));
}

TEST_F(Screen, StillOnAndroidIsCutFromTheLatestFrame) {
  auto [sid, seq] = sessionWithFrame(kPhone, "5678");
  ASSERT_FALSE(sid.empty());
  uint64_t since = simEventsNext(sim(), kPhone);
  // The region reaches past the 240x320 screen: clipped to 40x20.
  auto r = agent().post("/sessions/" + sid + "/still", R"({"x":200,"y":300,"w":100,"h":100})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The zero region marks an image cut from the last frame and not made by the device; its true
  // size is in the width and height headers.
  EXPECT_EQ(r.header("X-Still-Region"), "0,0,0,0");
  EXPECT_EQ(r.header("X-Frame-Width"), "40");
  EXPECT_EQ(r.header("X-Frame-Height"), "20");
  // The device must not have been asked at all. The test has to wait a moment, since a message
  // could still be on its way.
  EXPECT_TRUE(ctrlMessages(sim(), kPhone, since, "still", 1, 300ms).empty());

  // Clipping leaves nothing of this region, which is an error and not an empty image.
  r = agent().post("/sessions/" + sid + "/still", R"({"x":500,"y":500,"w":10,"h":10})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(str(bodyJson(r), "error"), "指定された範囲が画面の外です");
}

TEST_F(Screen, StillFallsBackToTheFrameWhenTheDeviceStaysSilent) {
  Json dev = deviceConfig("333000444", "Mute", "windows", 160, 120, "4444");
  putDevice(sim(), dev);
  // The device gets the request but never answers it, so the agent has to run into its waiting
  // time.
  setDeviceFaults(sim(), "333000444", Json{{"no_still", true}});
  // The first frame has to be there before the still is asked for, because the fallback is cut
  // from it.
  auto [sid, seq] = sessionWithFrame("333000444", "4444");
  ASSERT_FALSE(sid.empty());
  auto t0 = steady_clock::now();
  // The waiting time is the member "TimeoutMs" in any letter case.
  auto r = agent().post("/sessions/" + sid + "/still", R"({"x":0,"y":0,"w":50,"h":40,"timeoutMS":300})");
  auto took = steady_clock::now() - t0;
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("X-Still-Region"), "0,0,0,0");
  EXPECT_EQ(r.header("X-Frame-Width"), "50");
  // Shows that the agent gave the device its 300 ms before falling back, with some room for
  // timing.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3000ms);
  // A body that is not JSON asks for the whole screen.
  r = agent().post("/sessions/" + sid + "/still", R"({"TimeoutMs":300,"x":)");
  EXPECT_EQ(r.status, 200);
}

TEST_F(Screen, ClipboardBothWays) {
  auto [sid, seq] = sessionWithFrame(kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  // Non-ASCII text and the characters `<&>` would show up any wrong encoding or escaping on the
  // way back.
  auto set = simCall(sim(), "POST", std::string("/_sim/devices/") + kDesk + "/clipboard", R"({"text":"端末の文字 <&>"})");
  ASSERT_EQ(set.status, 200);
  auto g = agent().get("/sessions/" + sid + "/clipboard");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(str(bodyJson(g), "text"), "端末の文字 <&>");

  // A null `deviceText` marks a body that must be refused. The empty object comes after a real
  // text, so the clipboard has to change to empty for that row to pass.
  struct Case {
    const char* body;
    int status;
    const char* deviceText;
  } cases[] = {
      {R"({"text":"from the agent"})", 200, "from the agent"},
      {"{}", 200, ""},
      {R"({"text":5})", 400, nullptr},
      {"[", 400, nullptr},
  };
  for (auto& c : cases) {
    auto r = agent().post("/sessions/" + sid + "/clipboard", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.deviceText) {
      EXPECT_EQ(str(bodyJson(r), "error").rfind("本文が JSON ではありません: ", 0), 0u) << r.body;
      continue;
    }
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    // The request may be answered before the device has stored the text, so its state is polled.
    EXPECT_TRUE(eventually(
        [&] {
          return str(bodyJson(simCall(sim(), "GET", std::string("/_sim/devices/") + kDesk)), "clipboard") == c.deviceText;
        },
        3000ms))
        << c.body;
  }
}

TEST_F(Screen, MonitorAndQualityMessagesAsTheDeviceReceivedThem) {
  auto [sid, seq] = sessionWithFrame(kDesk, "1234");
  ASSERT_FALSE(sid.empty());
  // Shows how requests are translated. Only the exact mode "all" is kept; "ALL" and "select"
  // become "single". A missing id or an empty body gives id 0. For quality, `fps` 0 and `quality`
  // -1 are left out of the message, and `quality` travels as `q`.
  struct Case {
    const char* path;
    const char* body;
    const char* type;
    Json want;  // the message without "t"
  } cases[] = {
      {"monitor", R"({"mode":"all","id":2})", "select", Json{{"mode", "all"}, {"id", 2}}},
      {"monitor", R"({"mode":"ALL","id":7})", "select", Json{{"mode", "single"}, {"id", 7}}},
      {"monitor", R"({"mode":"select"})", "select", Json{{"mode", "single"}, {"id", 0}}},
      {"monitor", "", "select", Json{{"mode", "single"}, {"id", 0}}},
      {"quality", "{}", "quality", Json::object()},
      {"quality", R"({"fps":5,"scale":0.5,"quality":-1})", "quality", Json{{"fps", 5}, {"scale", 0.5}}},
      {"quality", R"({"fps":0,"quality":70})", "quality", Json{{"q", 70}}},
  };
  for (auto& c : cases) {
    // Taken again for each row, because several rows send the same type to the same device and
    // would otherwise be counted together.
    uint64_t since = simEventsNext(sim(), kDesk);
    auto r = agent().post("/sessions/" + sid + "/" + c.path, c.body);
    ASSERT_EQ(r.status, 200) << c.path << " " << c.body << " " << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    auto got = ctrlMessages(sim(), kDesk, since, c.type);
    ASSERT_EQ(got.size(), 1u) << c.path << " " << c.body;
    Json want = c.want;
    want["t"] = c.type;
    // Keys are sorted on both sides because their order does not matter here. Comparing whole
    // messages also proves that dropped fields were not sent.
    EXPECT_EQ(sortKeys(got[0]), sortKeys(want)) << c.path << " " << c.body;
  }
  for (const char* path : {"monitor", "quality"}) {
    // One body serves both paths: `id` has the wrong type for monitor, `fps` for quality.
    auto r = agent().post("/sessions/" + sid + "/" + path, R"({"id":"x","fps":"y"})");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(str(bodyJson(r), "error").rfind("本文が JSON ではありません: ", 0), 0u) << r.body;
  }
}

// 200 waiting requests over 20 sessions: every one answered by its session's next frame, none
// lost, and the health check answers at once meanwhile.
TEST_F(Screen, TwoHundredLongPollsOverTwentySessions) {
  const char* devs[] = {"333000501", "333000502"};
  for (auto* d : devs) putDevice(sim(), deviceConfig(d, "Load", "windows", 96, 64, "5050"));
  struct S {
    std::string sid;
    uint32_t seq;
  };
  std::vector<std::pair<S, const char*>> sessions;
  for (int i = 0; i < 20; i++) {
    // The devices alternate, so each has ten sessions and one forced frame must wake all ten.
    auto [sid, seq] = sessionWithFrame(devs[i % 2], "5050");
    ASSERT_FALSE(sid.empty());
    sessions.push_back({S{sid, seq}, devs[i % 2]});
  }
  std::atomic<int> ok{0}, bad{0};
  std::vector<std::thread> polls;
  // Sized in advance so that each thread writes only its own slot, without a lock and without the
  // vector moving.
  std::vector<std::string> failures(200);
  for (int i = 0; i < 200; i++) {
    // The remainder spreads 200 polls over 20 sessions, ten on each.
    auto& s = sessions[i % 20].first;
    polls.emplace_back([&, i, sid = s.sid, seq = s.seq] {
      // The client waits 30 s, longer than the 20 s of the poll, so a missed frame shows up as a
      // 204 and not as a client timeout.
      auto r = agent().call("GET", "/sessions/" + sid + "/frame?since_seq=" + std::to_string(seq) + "&timeout_ms=20000",
                            "", 30000ms);
      if (r.status == 200 && seqOf(r) > seq && r.body.size() > 2) ++ok;
      else {
        ++bad;
        failures[i] = std::to_string(r.status) + " " + r.body;
      }
    });
  }
  // Let every request arrive and start waiting.
  ASSERT_TRUE(eventually(
      [&] {
        auto h = httpRequest(agent().addr, "GET", "/healthz");
        return h.status == 200;
      },
      2000ms));
  // The health check cannot tell whether the polls have arrived, so a fixed pause gives them time
  // to start waiting.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ok + bad, 0) << "answered before any new frame";
  auto t0 = steady_clock::now();
  auto h = httpRequest(agent().addr, "GET", "/healthz");
  EXPECT_EQ(h.status, 200);
  // At least 20 and not exactly 20, since earlier tests leave sessions open on the shared agent.
  EXPECT_EQ(bodyJson(h)["sessions"].get<int>() >= 20, true);
  // A quick answer while 200 requests wait shows that they do not use up what serves other
  // callers.
  EXPECT_LT(steady_clock::now() - t0, 500ms);

  for (auto* d : devs) forceFrame(sim(), d);
  // Joining comes before the counters and `failures` are read, so no thread is still writing to
  // them.
  for (auto& t : polls) t.join();
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(bad, 0);
  // One message is enough; a common cause would otherwise be printed up to 200 times.
  for (auto& f : failures)
    if (!f.empty()) {
      ADD_FAILURE() << f;
      break;
    }
  // Shorter than the 20 s limit of the polls, so the forced frames must have ended them.
  EXPECT_LT(steady_clock::now() - t0, 10s);
  for (auto& [s, d] : sessions) agent().del("/sessions/" + s.sid);
}
