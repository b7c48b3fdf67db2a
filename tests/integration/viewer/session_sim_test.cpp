// Remote sessions against the real stand-in service and devices (orvik-remote-sim): login by
// passcode and by controller key, every establishment failure, what the device receives, and
// the end of a session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/crypto.h"
#include "core/image.h"
#include "core/text.h"
#include "support/process.h"
#include "support/run_loop.h"
#include "viewer/session.h"

using namespace orvik;
using namespace orvik::viewer;
using namespace std::chrono;
using testutil::runOnLoop;

namespace {

// Valid only between SetUpTestSuite and TearDownTestSuite; the fixture's helpers dereference it
// without a check.
testutil::Sim* gSim = nullptr;

// The tests reach one shared sim in two ways: plain HTTP on `/_sim/...` sets up devices and faults
// and reads back what a device saw, while the Session under test runs in this process, driven
// through `runOnLoop`.
class SimSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gSim = new testutil::Sim(testutil::startSim()); }
  static void TearDownTestSuite() {
    // What the sim said, for the record of a failed run.
    gSim->proc.drain();
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0) fprintf(stderr, "sim stderr:\n%s\n", gSim->proc.err.c_str());
    delete gSim;
    gSim = nullptr;
  }
  void TearDown() override {
    // Fault switches are process-wide in the sim: leave none behind.
    post("/_sim/faults", "{}");
  }

  static Json post(const std::string& target, const std::string& body) {
    auto r = testutil::httpRequest(gSim->addr, "POST", target, body, {{"Content-Type", "application/json"}});
    EXPECT_LT(r.status, 300) << target << ": " << r.body;
    // A reply that is not JSON becomes a null value here instead of stopping the test; the status
    // check above is what reports a refused request.
    return parseJson(r.body).value_or(Json());
  }
  static Json get(const std::string& target) {
    auto r = testutil::httpRequest(gSim->addr, "GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return parseJson(r.body).value_or(Json());
  }
  // A fresh device of our own, so tests do not disturb each other.
  static void addDevice(const std::string& id, Json extra = Json::object()) {
    Json d = Json::object();
    d["id"] = id;
    d["name"] = "Test " + id;
    d["platform"] = "linux";
    d["passcode"] = "4242";
    d["w"] = 320;
    d["h"] = 200;
    // A low PBKDF2 iteration count keeps logins short. Tests that need the real cost override it
    // through `extra`.
    d["iters"] = 2000;
    // Applied last, so a member of `extra` replaces the default of the same name: `iters` 100000
    // wins over 2000.
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    post("/_sim/devices", dumpCompact(d));
  }
  static Options opts(const std::string& device, const std::string& passcode) {
    Options o;
    o.Server = gSim->url;
    o.Device = device;
    o.Passcode = passcode;
    return o;
  }
  // Returns null after recording the failure, so callers must assert the result before using it.
  // Tests that expect a refusal call `Session::New` themselves to read the error.
  static std::shared_ptr<Session> open(Options o) {
    auto r = runOnLoop(Session::New(std::move(o)));
    if (!r) ADD_FAILURE() << r.err.text();
    return r ? *r : nullptr;
  }
  // The device's events for one session (waiting up to a second for the first).
  static std::vector<Json> events(const std::string& device, const std::string& sid, const std::string& kind = "") {
    Json j = get("/_sim/devices/" + device + "/events?sid=" + sid + "&wait_ms=1000");
    std::vector<Json> out;
    for (auto& e : j["events"])
      if (kind.empty() || e["kind"] == kind) out.push_back(e);
    return out;
  }
  // Returns the first login answer the device recorded among its "plain" events, or a null value
  // if there is none, in which case the key comparisons in the callers fail.
  static Json authAnswer(const std::string& device, const std::string& sid) {
    for (auto& e : events(device, sid, "plain"))
      if (e["msg"]["t"] == "auth") return e["msg"];
    return Json();
  }
  static void closeSession(const std::shared_ptr<Session>& s) {
    if (s) runOnLoop(s->Close());
  }
};

// Keeps the order of the members, so comparing the result also checks the order in which they were
// written.
std::vector<std::string> keysOf(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

TEST_F(SimSession, PasscodeLoginWithTheProductWorkFactor) {
  // The preset desktop uses 100 000 PBKDF2 iterations.
  auto s = open(opts("123456789", "246810"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SID().size(), 8u);
  EXPECT_EQ(s->Platform(), "windows");
  Json st = s->State();
  EXPECT_EQ(st["authed"], true);
  EXPECT_EQ(st["name"], "Sim Desktop");
  EXPECT_EQ(st["viewer_name"], "Orvik Remote for Agent");
  Json ans = authAnswer("123456789", s->SID());
  // Login by passcode alone carries `a` and `f` but neither `key` nor `sig`; the controller key
  // test shows the other combinations.
  EXPECT_EQ(keysOf(ans), (std::vector<std::string>{"t", "pub", "h264", "vname", "a", "f"}));
  EXPECT_EQ(ans["pub"].get<std::string>().size(), 88u);
  EXPECT_EQ(ans["h264"], !ffmpegPath().empty());
  // The screen arrives.
  auto f = runOnLoop(s->WaitFrame(0, 10s));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->W, 1280);
  EXPECT_EQ(f->H, 800);
  // The size is checked twice: as the frame reports it, and again by decoding the picture itself.
  auto img = decodeImage(*f->JPEG);
  ASSERT_TRUE(img) << img.err.text();
  EXPECT_EQ(img->w, 1280);
  closeSession(s);
  EXPECT_TRUE(s->Closed());
  // An end that was asked for leaves the failure text empty; a dropped relay fills it.
  EXPECT_EQ(s->Failure(), "");
}

TEST_F(SimSession, ControllerKeyAloneAndTogetherWithThePasscode) {
  auto pair = crypto::ed25519Generate();
  ASSERT_TRUE(pair);
  Key key{"test", b64Encode(pair->pub), b64Encode(pair->priv)};
  Json extra = Json::object();
  // The device is told only the public half; the session signs with the private half from its
  // options.
  extra["keys"] = Json::array({key.Pub});
  addDevice("200000001", extra);

  struct Case {
    const char* name;
    std::string passcode;
    bool withKey;
    std::vector<std::string> members;
  } cases[] = {
      {"key only", "", true, {"t", "pub", "h264", "vname", "key", "sig"}},
      {"key and passcode", "4242", true, {"t", "pub", "h264", "vname", "key", "sig", "a", "f"}},
      {"key and a wrong passcode: the key lets it in", "0000", true, {"t", "pub", "h264", "vname", "key", "sig", "a", "f"}},
  };
  for (auto& c : cases) {
    Options o = opts("200000001", c.passcode);
    // The name set here shows up both in the login answer as `vname` and in the state as
    // `viewer_name`.
    o.Name = "agent one";
    if (c.withKey) o.Key = key;
    auto s = open(o);
    ASSERT_TRUE(s) << c.name;
    Json ans = authAnswer("200000001", s->SID());
    EXPECT_EQ(keysOf(ans), c.members) << c.name;
    EXPECT_EQ(ans["key"], key.Pub);
    EXPECT_EQ(ans["vname"], "agent one");
    EXPECT_EQ(s->State()["viewer_name"], "agent one");
    closeSession(s);
  }
  // A key the device does not know, without a passcode.
  auto other = crypto::ed25519Generate();
  Options o = opts("200000001", "");
  o.Key = Key{"x", b64Encode(other->pub), b64Encode(other->priv)};
  auto r = runOnLoop(Session::New(o));
  ASSERT_FALSE(r);
  // An unknown key without a passcode is answered like a wrong passcode and reports the attempts
  // left. Only the text before the number is compared.
  EXPECT_EQ(r.err.text().rfind("パスコードが違います(残り ", 0), 0u) << r.err.text();
  // A private key that does not decode to 64 bytes.
  o.Key = Key{"x", key.Pub, b64Encode(std::string(32, 'k'))};
  r = runOnLoop(Session::New(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err.text(), "認証できません: コントローラー鍵が壊れています");
}

TEST_F(SimSession, WrongPasscodeThenLocked) {
  // With two attempts allowed, the first wrong passcode leaves 1 and the second locks the device
  // for 30 seconds. The order of the logins matters, and the device is the test's own so that the
  // lock affects no other test.
  Json extra = Json::object();
  extra["max_attempts"] = 2;
  extra["retry_sec"] = 30;
  addDevice("200000002", extra);
  auto r1 = runOnLoop(Session::New(opts("200000002", "1111")));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.err.text(), "パスコードが違います(残り 1 回)");
  auto r2 = runOnLoop(Session::New(opts("200000002", "1111")));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.err.text(), "端末がロックされています(30 秒後に再試行)");
  // Locked: even the right passcode is refused for now.
  auto r3 = runOnLoop(Session::New(opts("200000002", "4242")));
  ASSERT_FALSE(r3);
  // The remaining seconds may already have dropped below 30, so only the text before the number is
  // compared.
  EXPECT_EQ(r3.err.text().rfind("端末がロックされています(", 0), 0u) << r3.err.text();
}

TEST_F(SimSession, OptionChecksBeforeAnyTraffic) {
  // One digit too few and one too many, each with a passcode present, so that the id is the only
  // thing to refuse.
  for (const char* id : {"12345678", "1234567890"}) {
    auto r = runOnLoop(Session::New(opts(id, "246810")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.err.text(), "端末 ID は 9 桁です");
  }
  auto r = runOnLoop(Session::New(opts("123456789", "")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err.text(), "パスコードかコントローラー鍵のどちらかが要ります");
}

TEST_F(SimSession, SignallingAndRelayRefused) {
  post("/_sim/faults", R"({"refuse_viewer":503})");
  auto r = runOnLoop(Session::New(opts("123456789", "246810")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err.text().rfind("シグナリングに繋げません: ", 0), 0u) << r.err.text();

  // Posting faults replaces the whole set, which is also why `{}` clears them in TearDown. The
  // signalling refusal is therefore gone here, and the login gets as far as the relay.
  post("/_sim/faults", R"({"refuse_relay":403})");
  r = runOnLoop(Session::New(opts("123456789", "246810")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err.text().rfind("relay dial 403 Forbidden: ", 0), 0u) << r.err.text();

  // Junk before the greeting is skipped.
  post("/_sim/faults", R"({"junk_before_hello":5})");
  auto s = open(opts("123456789", "246810"));
  ASSERT_TRUE(s);
  closeSession(s);
}

TEST_F(SimSession, SilentDeviceHitsTheEstablishmentLimit) {
  // The 25 s limit is a seam; this case runs in a child with it shortened to 1.5 s.
  if (!std::getenv("ORVIK_SEAM_SESSION_START_MS")) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // `readlink` does not terminate the string; reading one byte less than the buffer holds keeps
    // room for this zero.
    self[n] = 0;
    // The child runs this same test with the variable set, so it skips this branch and does not
    // start another child. It also starts a sim of its own through SetUpTestSuite, and its exit
    // status carries the result back.
    auto res = testutil::runProc({self, "--gtest_filter=SimSession.SilentDeviceHitsTheEstablishmentLimit"},
                                 {"ORVIK_SEAM_SESSION_START_MS=1500"}, 60s);
    EXPECT_EQ(res.status, 0) << res.out << res.err;
    return;
  }
  addDevice("200000003");
  post("/_sim/devices/200000003/faults", R"({"silent":true})");
  auto t0 = Clock::now();
  auto r = runOnLoop(Session::New(opts("200000003", "4242")));
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err.text(), "端末が応答しません(オフラインか、リレーが塞がれています)");
  // The lower bound shows that the session waited for the limit and did not fail early; the upper
  // bound lies well below 25 s, so it also shows that the shortened limit was used.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 6s);
}

TEST_F(SimSession, RelayDroppedMidSession) {
  addDevice("200000004");
  auto s = open(opts("200000004", "4242"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(runOnLoop(s->WaitFrame(0, 10s)));
  post("/_sim/faults", R"({"relay_drop_after":3})");
  post("/_sim/devices/200000004/frame", "{}");
  post("/_sim/devices/200000004/frame", "{}");
  auto t0 = Clock::now();
  // The coroutine uses the lambda's captures after it suspends. That works because the temporary
  // lambda lives until the end of the full statement, and `runOnLoop` returns only when the
  // coroutine has finished.
  auto f = runOnLoop([&]() -> task<FramePtr> {
    while (!s->stopSignal().fired() && Clock::now() - t0 < 10s) {
      co_await s->WaitFrame(UINT32_MAX, 200ms);
      // Checked again because the session may have ended during the wait; nothing more is sent
      // then.
      if (!s->stopSignal().fired()) {
        Json m = Json::object();
        m["t"] = "keyframe";  // traffic, so the relay counts messages
        co_await s->SendCtrl(m);
      }
    }
    co_return s->Frame();
  }());
  EXPECT_TRUE(s->Closed());
  EXPECT_EQ(s->Failure().rfind("接続が切れました: ", 0), 0u) << s->Failure();
  EXPECT_EQ(s->State()["error"], s->Failure());
  EXPECT_TRUE(f);  // the last frame stays readable
  closeSession(s);  // harmless on an ended session
}

TEST_F(SimSession, WhatTheDeviceReceives) {
  addDevice("200000005");
  Options o = opts("200000005", "4242");
  // The monitor is given as text but reaches the device as the number 2 in `select`. That message
  // and `quality` come first in the list below, ahead of anything the test sends.
  o.Monitor = "2";
  o.FPS = 5;
  o.Quality = 70;
  auto s = open(o);
  ASSERT_TRUE(s);
  // An Error is true when something went wrong, so EXPECT_FALSE means that the send succeeded.
  EXPECT_FALSE(runOnLoop(s->SendInput(Json{{"t", "mm"}, {"x", 10}, {"y", 20}})));
  EXPECT_FALSE(runOnLoop(s->SetClipboard("テキスト")));
  // The device forbids input: nothing of the refused event reaches it; control still does.
  post("/_sim/devices/200000005/send", R"({"msg":{"t":"perm","input":false}})");
  runOnLoop([&]() -> task<void> {
    // The permission message arrives on its own time, so the state is polled until it shows, for
    // at most 5 seconds. Sending the key earlier could let it through.
    auto end = Clock::now() + 5s;
    while (s->State()["perm"]["input"] == true && Clock::now() < end) co_await sleepFor(10ms);
  }());
  Error e = runOnLoop(s->SendInput(Json{{"t", "kd"}, {"key", "Enter"}}));
  EXPECT_EQ(e.text(), "この端末は操作を許可していません(端末側のプロフィール窓で外されています)");
  EXPECT_FALSE(runOnLoop(s->SendCtrl(Json{{"t", "clip_get"}})));
  // Closing before the events are read puts the final `bye` into the record.
  closeSession(s);

  std::vector<Json> sealed;
  for (auto& ev : events("200000005", s->SID()))
    if (ev["kind"] == "ctrl" || ev["kind"] == "input") sealed.push_back(ev);
  std::vector<std::string> seen;
  for (size_t i = 0; i < sealed.size(); ++i) {
    // Control and input messages share one counter. The refused key press used no number: the
    // mouse move has 2, `clip` 3, `clip_get` 4 and `bye` 5, with no gap.
    EXPECT_EQ(sealed[i]["ctr"], i) << dumpCompact(sealed[i]);  // 0, 1, 2, ... as the device saw them
    seen.push_back(sealed[i]["kind"].get<std::string>() + ":" + dumpCompact(sealed[i]["msg"]));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(ctrl:{"t":"select","mode":"single","id":2})",
                      R"(ctrl:{"t":"quality","fps":5,"q":70})",
                      R"(input:{"t":"mm","x":10,"y":20})",
                      R"(ctrl:{"t":"clip","text":"テキスト"})",
                      R"(ctrl:{"t":"clip_get"})",
                      R"(ctrl:{"t":"bye"})",
                  }));
}

TEST_F(SimSession, StillsClipboardAndElements) {
  addDevice("200000006");
  auto s = open(opts("200000006", "4242"));
  ASSERT_TRUE(s);
  auto first = runOnLoop(s->WaitFrame(0, 10s));
  ASSERT_TRUE(first);
  auto r = runOnLoop(s->Still(10, 20, 100, 50, 5s));
  ASSERT_TRUE(r) << r.err.text();
  EXPECT_EQ(r->frame->W, 100);
  EXPECT_EQ(r->frame->H, 50);
  ASSERT_TRUE(r->info);
  EXPECT_EQ((*r->info)["t"], "still_info");
  // The still never became the latest frame.
  auto latest = s->Frame();
  ASSERT_TRUE(latest);
  // `JPEG` is a pointer, so this compares which buffer is held, not the bytes in it.
  EXPECT_NE(latest->JPEG, r->frame->JPEG);
  EXPECT_EQ(latest->W, 320);

  // Several stills at once, each of its own region: each caller gets the image it asked for.
  std::vector<std::pair<int, int>> sizes = {{40, 30}, {64, 16}, {20, 80}, {128, 64}};
  std::vector<std::optional<Result<StillResult>>> got(sizes.size());
  runOnLoop([&]() -> task<void> {
    // The spawned coroutines refer to `done` and `n` in this coroutine's frame, so it must not
    // return before the last of them has counted itself. The loop tests the count, not the
    // wake-up, because a wait can also end by its deadline.
    size_t done = 0;
    Notifier n;
    for (size_t i = 0; i < sizes.size(); ++i)
      spawn([&, i]() -> task<void> {
        got[i] = co_await s->Still(0, 0, sizes[i].first, sizes[i].second, 10s);
        if (++done == sizes.size()) n.notifyAll();
      });
    std::vector<Notifier*> wake{&n};
    while (done < sizes.size()) co_await waitAny(wake, deadlineAfter(30s));
  }());
  for (size_t i = 0; i < sizes.size(); ++i) {
    // The outer test says that the call finished at all, the inner one that it succeeded.
    ASSERT_TRUE(got[i] && *got[i]) << i;
    EXPECT_EQ((**got[i]).frame->W, sizes[i].first) << i;
    EXPECT_EQ((**got[i]).frame->H, sizes[i].second) << i;
  }

  EXPECT_FALSE(runOnLoop(s->SetClipboard("from the agent")));
  auto clip = runOnLoop(s->Clipboard(5s));
  ASSERT_TRUE(clip) << clip.err.text();
  EXPECT_EQ(*clip, "from the agent");

  auto el = runOnLoop(s->Structure(true, false, 200, 5s));
  ASSERT_TRUE(el) << el.err.text();
  EXPECT_FALSE(el->Items.empty());

  // A device that ignores still requests: the fallback cuts the latest frame.
  post("/_sim/devices/200000006/faults", R"({"no_still":true,"no_clip":true,"no_elements":true})");
  // The region runs past the 320x200 screen and is clipped to it: 320 - 300 leaves 20 columns and
  // 200 - 190 leaves 10 rows.
  auto cut = runOnLoop(s->Still(300, 190, 50, 50, 300ms));
  ASSERT_TRUE(cut) << cut.err.text();
  EXPECT_EQ(cut->frame->W, 20);
  EXPECT_EQ(cut->frame->H, 10);
  EXPECT_EQ((*cut->info)["from"], "frame");
  auto late = runOnLoop(s->Clipboard(300ms));
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, "from the agent");  // the last known text
  // Elements have no fallback, unlike the still and the clipboard, so the timeout surfaces as an
  // error.
  auto none = runOnLoop(s->Structure(false, false, 10, 300ms));
  EXPECT_EQ(none.err.text(), "端末から部品表が返りませんでした(古いホストか、構造を出せない画面かもしれません)");
  closeSession(s);
}

TEST_F(SimSession, AndroidStillIsCutLocallyAndSettle) {
  auto s = open(opts("987654321", "135790"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Platform(), "android");
  ASSERT_TRUE(runOnLoop(s->WaitFrame(0, 10s)));
  auto r = runOnLoop(s->Still(500, 900, 100, 100, 3s));
  ASSERT_TRUE(r) << r.err.text();
  // The 100x100 region is clipped at the right and bottom edges of the screen, from x 500 to 540
  // and from y 900 to 960.
  EXPECT_EQ(r->frame->W, 40);
  EXPECT_EQ(r->frame->H, 60);
  // The device has no `still` request on record, so the image was cut from a frame the session
  // already had.
  for (auto& ev : events("987654321", s->SID(), "ctrl")) EXPECT_NE(ev["msg"]["t"], "still");
  // Nothing happens on the screen: it settles after the quiet period.
  auto st = runOnLoop(s->Settle(300ms, 5s, false));
  EXPECT_TRUE(st.settled);
  EXPECT_GE(st.took, 300ms);
  closeSession(s);
}

TEST_F(SimSession, ManySessionsLogInAtOnceWithoutStallingTheLoop) {
  // PBKDF2 runs on the CPU pool: while several logins compute their proofs, a ticker on the
  // loop keeps its pace.
  Json extra = Json::object();
  extra["iters"] = 100000;
  addDevice("200000007", extra);
  constexpr int kN = 4;
  // Sized in advance, so each login writes its own slot, and a failed one leaves a null there.
  std::vector<std::shared_ptr<Session>> ss(kN);
  Clock::duration worstGap{};
  // The ticker outlives the coroutine that starts it: what it reads lives here, and the test
  // waits for it to end before leaving.
  bool stop = false, tickerDone = false;
  runOnLoop([&]() -> task<void> {
    int done = 0;
    Notifier n;
    spawn([&]() -> task<void> {
      auto last = Clock::now();
      while (!stop) {
        co_await sleepFor(5ms);
        auto now = Clock::now();
        // The ticker sleeps 5 ms per round, so a gap far above that means something held the loop
        // for the difference.
        worstGap = std::max(worstGap, now - last);
        last = now;
      }
      tickerDone = true;
    });
    for (int i = 0; i < kN; ++i)
      spawn([&, i]() -> task<void> {
        auto r = co_await Session::New(opts("200000007", "4242"));
        if (r) ss[i] = *r;
        if (++done == kN) n.notifyAll();
      });
    std::vector<Notifier*> wake{&n};
    while (done < kN) co_await waitAny(wake, deadlineAfter(60s));
    // The ticker sees this flag only after its current sleep, so the coroutine waits for
    // `tickerDone` before the locals it reads go away.
    stop = true;
    while (!tickerDone) co_await sleepFor(5ms);
  }());
  for (auto& s : ss) {
    // EXPECT and not ASSERT, so one failed login does not keep the other sessions from being
    // closed; `closeSession` ignores a null.
    EXPECT_TRUE(s);
    closeSession(s);
  }
  // Each proof takes tens of milliseconds; none of them ran on the loop.
  EXPECT_LT(worstGap, 150ms);
}
