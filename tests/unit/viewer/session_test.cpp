// A session over a real relay WebSocket to a scripted device: what reaches the device, requests
// and answers, one request of each kind at a time, and the end of the session.
#include <gtest/gtest.h>

#include "core/image.h"
#include "unit/viewer/harness.h"

using namespace orvik;
using namespace orvik::viewer;
using namespace std::chrono;
using testutil::runOnLoop;

namespace {

// A session whose relay goes to `dev`, keyed, with its reading task running and authenticated.
std::shared_ptr<Session> openSession(FakeDevice& dev, Options o = {}) {
  dev.connect();
  auto s = SessionTest::make(o, dev.rc);
  SessionTest::start(s);
  SessionTest::setAuthed(*s);
  return s;
}

std::string grayJpeg(int w, int h) {
  Image img;
  img.w = w;
  img.h = h;
  img.channels = 1;
  img.pix.assign(size_t(w) * h, 100);
  return *encodeJPEG(img, 80);
}

// Sends a still of w x h as the device does: JPEG parts with flag bit 0.
void sendStill(FakeDevice& dev, uint32_t seq, int w, int h) {
  std::string jpeg = grayJpeg(w, h);
  size_t half = jpeg.size() / 2;
  dev.sendSealed(kKindVideo, jpegPart(seq, 1, 2, w, h, 1, jpeg.substr(half)));
  dev.sendSealed(kKindVideo, jpegPart(seq, 0, 2, w, h, 1, jpeg.substr(0, half)));
}

template <class T>
std::vector<T> all(std::vector<task<T>> tasks) {
  return runOnLoop([&]() -> task<std::vector<T>> {
    std::vector<std::optional<T>> out(tasks.size());
    size_t done = 0;
    Notifier n;
    for (size_t i = 0; i < tasks.size(); ++i)
      spawn([&, i]() -> task<void> {
        out[i] = co_await std::move(tasks[i]);
        if (++done == tasks.size()) n.notifyAll();
      });
    std::vector<Notifier*> wake{&n};
    while (done < tasks.size()) co_await waitAny(wake, deadlineAfter(20s));
    std::vector<T> r;
    for (auto& o : out) r.push_back(std::move(*o));
    co_return r;
  }());
}

}  // namespace

TEST(SessionNew, OptionChecksComeFirst) {
  struct Case {
    std::string device, passcode;
    bool key;
    const char* err;
  } cases[] = {
      {"12345678", "1", false, "端末 ID は 9 桁です"},
      {"1234567890", "1", true, "端末 ID は 9 桁です"},
      {"", "", false, "端末 ID は 9 桁です"},
      {"123456789", "", false, "パスコードかコントローラー鍵のどちらかが要ります"},
      {"abcdefghi", "", false, "パスコードかコントローラー鍵のどちらかが要ります"},  // 9 letters pass the length check
  };
  for (auto& c : cases) {
    Options o;
    o.Server = "http://127.0.0.1:1";  // never reached
    o.Device = c.device;
    o.Passcode = c.passcode;
    if (c.key) o.Key = Key{"k", "p", "q"};
    auto r = runOnLoop(Session::New(o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.err.text(), c.err) << c.device;
  }
  // No signalling: the cause is kept behind the prefix.
  Options o;
  o.Server = "http://127.0.0.1:1";
  o.Device = "123456789";
  o.Passcode = "1";
  auto r = runOnLoop(Session::New(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err.text().rfind("シグナリングに繋げません: ", 0), 0u) << r.err.text();
  EXPECT_GT(r.err.text().size(), std::string("シグナリングに繋げません: ").size());
}

TEST(SessionWire, CountersAsTheDeviceSeesThemAndRefusedInputNeverLeaves) {
  FakeDevice dev;
  auto s = openSession(dev);
  EXPECT_FALSE(runOnLoop(s->SendCtrl(Json{{"t", "select"}, {"mode", "all"}, {"id", 0}})));
  EXPECT_FALSE(runOnLoop(s->SendInput(Json{{"t", "mm"}, {"x", 5}, {"y", 6}})));
  // The device forbids input: refused here, nothing on the wire; control still works.
  dev.sendCtrl(Json{{"t", "perm"}, {"input", false}});
  runOnLoop([&]() -> task<void> {
    while (s->State()["perm"]["input"] == true) co_await sleepFor(5ms);
  }());
  Error e = runOnLoop(s->SendInput(Json{{"t", "kd"}, {"key", "a"}}));
  EXPECT_EQ(e.text(), "この端末は操作を許可していません(端末側のプロフィール窓で外されています)");
  EXPECT_FALSE(runOnLoop(s->SetClipboard("hello")));
  ASSERT_TRUE(dev.waitEvents(3));
  std::this_thread::sleep_for(100ms);
  auto ev = dev.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].ctr, 0u);
  EXPECT_EQ(ev[0].kind, kKindCtrl);
  EXPECT_EQ(dumpCompact(ev[0].msg), R"({"t":"select","mode":"all","id":0})");
  EXPECT_EQ(ev[1].ctr, 1u);
  EXPECT_EQ(ev[1].kind, kKindInput);
  EXPECT_EQ(ev[2].ctr, 2u);
  EXPECT_EQ(dumpCompact(ev[2].msg), R"({"t":"clip","text":"hello"})");
  runOnLoop(s->Close());
}

TEST(SessionWire, CloseSaysByeOnceAndLeavesNoFailure) {
  FakeDevice dev;
  auto s = openSession(dev);
  runOnLoop(s->Close());
  runOnLoop(s->Close());
  EXPECT_TRUE(s->Closed());
  ASSERT_TRUE(dev.waitEvents(1));
  EXPECT_EQ(dumpCompact(dev.events()[0].msg), R"({"t":"bye"})");
  EXPECT_TRUE(dev.peer().waitClosed(3s));
  runOnLoop([&]() -> task<void> {
    auto end = Clock::now() + 3s;
    while (!s->stopSignal().fired() && Clock::now() < end) co_await sleepFor(5ms);
  }());
  EXPECT_TRUE(s->stopSignal().fired());
  EXPECT_EQ(s->Failure(), "");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dev.events().size(), 1u);
}

TEST(SessionWire, DroppedRelayIsRecordedAndEndsWaits) {
  FakeDevice dev;
  auto s = openSession(dev);
  auto t0 = Clock::now();
  auto r = runOnLoop([&]() -> task<Result<std::string>> {
    spawn([&]() -> task<void> {
      co_await sleepFor(50ms);
      dev.peer().close();
    });
    co_return co_await s->Clipboard(10s);
  }());
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err.text(), "接続が切れました");
  EXPECT_TRUE(s->Closed());
  EXPECT_EQ(s->Failure().rfind("接続が切れました: ", 0), 0u) << s->Failure();
  EXPECT_GT(s->Failure().size(), std::string("接続が切れました: ").size());
  EXPECT_EQ(s->State()["closed"], true);
  // Every wait of an ended session ends at once.
  auto t1 = Clock::now();
  auto st = runOnLoop(s->Structure(false, false, 10, 5s));
  EXPECT_EQ(st.err.text(), "切断されました");
  EXPECT_LT(Clock::now() - t1, 1s);
}

TEST(SessionWire, StillAnswerInfoAndFallback) {
  FakeDevice dev;
  dev.onMessage = [](FakeDevice& d, const FakeDevice::Event& e) {
    if (str(e.msg, "t") != "still") return;
    d.sendCtrl(Json{{"t", "still_info"}, {"x", integer(e.msg, "x")}, {"w", integer(e.msg, "w")}});
    sendStill(d, 50, 30, 20);
  };
  auto s = openSession(dev);
  auto r = runOnLoop(s->Still(5, 6, 30, 20, 3s));
  ASSERT_TRUE(r) << r.err.text();
  EXPECT_EQ(r->frame->W, 30);
  EXPECT_EQ(r->frame->Seq, 50u);
  ASSERT_TRUE(r->info);
  EXPECT_EQ(dumpCompact(*r->info), R"({"t":"still_info","x":5,"w":30})");
  EXPECT_EQ(s->Frame(), nullptr);  // a still is never the latest frame
  auto ev = dev.events();
  EXPECT_EQ(dumpCompact(ev.back().msg), R"({"t":"still","x":5,"y":6,"w":30,"h":20})");

  // Whole screen: no region keys.
  dev.onMessage = nullptr;
  auto none = runOnLoop(s->Still(0, 0, 0, 10, 100ms));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.err.text(), "端末が静止画を返しませんでした");
  ASSERT_TRUE(dev.waitEvents(2));
  EXPECT_EQ(dumpCompact(dev.events()[1].msg), R"({"t":"still"})");

  // Silent device with a frame: cut from it.
  std::string jpeg = grayJpeg(64, 64);
  dev.sendSealed(kKindVideo, jpegPart(7, 0, 1, 64, 64, 0, jpeg));
  runOnLoop(s->WaitFrame(0, 2s));
  auto cut = runOnLoop(s->Still(60, 60, 10, 10, 100ms));
  ASSERT_TRUE(cut) << cut.err.text();
  EXPECT_EQ(cut->frame->W, 4);
  EXPECT_EQ(dumpCompact(*cut->info), R"({"from":"frame","w":4,"h":4})");
  runOnLoop(s->Close());
}

TEST(SessionWire, ConcurrentStillsEachGetTheirOwnImage) {
  // The device answers its first request slowly and later ones fast. Were both requests on the
  // wire at once, the fast answer would reach the first caller.
  FakeDevice dev;
  std::atomic<int> requests{0};
  std::vector<std::thread> answering;
  std::mutex mu;
  dev.onMessage = [&](FakeDevice& d, const FakeDevice::Event& e) {
    if (str(e.msg, "t") != "still") return;
    int n = requests++;
    int w = static_cast<int>(integer(e.msg, "w")), h = static_cast<int>(integer(e.msg, "h"));
    std::lock_guard<std::mutex> lk(mu);
    answering.emplace_back([&d, n, w, h] {
      std::this_thread::sleep_for(n == 0 ? 300ms : 20ms);
      sendStill(d, 100 + n, w, h);
    });
  };
  auto s = openSession(dev);
  std::vector<task<Result<StillResult>>> reqs;
  reqs.push_back(s->Still(0, 0, 40, 30, 5s));
  reqs.push_back(s->Still(0, 0, 16, 8, 5s));
  reqs.push_back(s->Still(0, 0, 24, 24, 5s));
  auto res = all(std::move(reqs));
  ASSERT_TRUE(res[0] && res[1] && res[2]);
  EXPECT_EQ(res[0]->frame->W, 40);
  EXPECT_EQ(res[0]->frame->H, 30);
  EXPECT_EQ(res[1]->frame->W, 16);
  EXPECT_EQ(res[2]->frame->W, 24);
  // The answering threads were added on the device's thread: take them under its lock.
  std::vector<std::thread> started;
  {
    std::lock_guard<std::mutex> lk(mu);
    started.swap(answering);
  }
  for (auto& t : started) t.join();
  runOnLoop(s->Close());
}

TEST(SessionWire, AWaitingCallersLimitCountsFromItsOwnStart) {
  FakeDevice dev;
  std::vector<std::thread> answering;
  dev.onMessage = [&](FakeDevice& d, const FakeDevice::Event& e) {
    if (str(e.msg, "t") == "clip_get")
      answering.emplace_back([&d] {
        std::this_thread::sleep_for(600ms);
        d.sendCtrl(Json{{"t", "clip"}, {"text", "slow"}});
      });
  };
  auto s = openSession(dev);
  dev.sendCtrl(Json{{"t", "clip"}, {"text", "earlier"}});  // unasked: updates the known text
  runOnLoop([&]() -> task<void> { co_await sleepFor(100ms); }());
  Clock::time_point t0, firstDone, secondDone;
  std::vector<task<Result<std::string>>> reqs;
  auto timed = [&](Clock::duration limit, Clock::time_point& done) -> task<Result<std::string>> {
    auto r = co_await s->Clipboard(limit);
    done = Clock::now();
    co_return r;
  };
  t0 = Clock::now();
  reqs.push_back(timed(3s, firstDone));
  reqs.push_back(timed(150ms, secondDone));  // waits behind the first, gives up at its own limit
  auto res = all(std::move(reqs));
  ASSERT_TRUE(res[0] && res[1]);
  EXPECT_EQ(*res[0], "slow");
  EXPECT_EQ(*res[1], "earlier");
  EXPECT_LT(secondDone - t0, 450ms);
  EXPECT_GE(firstDone - t0, 550ms);
  // Only the first request reached the device.
  int clipGets = 0;
  for (auto& e : dev.events()) clipGets += str(e.msg, "t") == "clip_get";
  EXPECT_EQ(clipGets, 1);
  for (auto& t : answering) t.join();
  runOnLoop(s->Close());
}

TEST(SessionWire, ClipboardAndElementsAnswers) {
  FakeDevice dev;
  dev.onMessage = [](FakeDevice& d, const FakeDevice::Event& e) {
    std::string t = str(e.msg, "t");
    if (t == "clip_get") d.sendCtrl(Json{{"t", "clip"}, {"text", "from device"}});
    if (t == "elements")
      d.sendCtrl(*parseJson(R"({"t":"elements","items":[{"name":"OK","role":"button","x":1,"y":2,"w":3,"h":4}],"sources":["uia"]})"));
  };
  auto s = openSession(dev);
  auto c = runOnLoop(s->Clipboard(3s));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "from device");
  auto el = runOnLoop(s->Structure(true, false, 50, 3s));
  ASSERT_TRUE(el) << el.err.text();
  ASSERT_EQ(el->Items.size(), 1u);
  EXPECT_EQ(el->Items[0].Name, "OK");
  bool sawReq = false;
  for (auto& e : dev.events())
    if (str(e.msg, "t") == "elements") {
      EXPECT_EQ(dumpCompact(e.msg), R"({"t":"elements","all":true,"cdp":false,"max":50})");
      sawReq = true;
    }
  EXPECT_TRUE(sawReq);

  dev.onMessage = nullptr;
  auto t0 = Clock::now();
  auto none = runOnLoop(s->Structure(false, true, 1, 100ms));
  EXPECT_EQ(none.err.text(), "端末から部品表が返りませんでした(古いホストか、構造を出せない画面かもしれません)");
  EXPECT_LT(Clock::now() - t0, 1s);
  // A late answer is discarded by the next request before it sends.
  dev.sendCtrl(*parseJson(R"({"t":"elements","items":[{"name":"late"}]})"));
  runOnLoop([&]() -> task<void> { co_await sleepFor(50ms); }());
  auto again = runOnLoop(s->Structure(false, true, 1, 100ms));
  EXPECT_FALSE(again);
  runOnLoop(s->Close());
}

// Polls the session's state on the loop until pred holds or 5 s pass.
static bool stateBecomes(Session& s, const std::function<bool(const Json&)>& pred) {
  return runOnLoop([&]() -> task<bool> {
    auto end = Clock::now() + 5s;
    while (!pred(s.State())) {
      if (Clock::now() >= end) co_return false;
      co_await sleepFor(5ms);
    }
    co_return true;
  }());
}

TEST(SessionWire, PlainTextAfterAuthenticationChangesNothing) {
  FakeDevice dev;
  dev.connect();
  auto s = SessionTest::make({}, dev.rc);
  SessionTest::start(s);
  // Before authentication the outcome may come plain: that still counts.
  dev.peer().sendText(R"({"t":"auth_ok","name":"Desk","platform":"windows"})");
  ASSERT_TRUE(stateBecomes(*s, [](const Json& st) { return st["authed"] == true; }));

  // What the relay could write into the session from here on.
  const std::string forged[] = {
      R"({"t":"perm","input":false,"clip":false,"files":false})",
      R"({"t":"auth_ok","name":"Relay","platform":"android","perm":{"input":false}})",
      R"({"t":"peers","peers":[{"name":"intruder","input":true}]})",
      R"({"t":"stats","fps":1})",
      R"({"t":"auth_fail","remaining":0})",
      R"({"t":"locked","retry_sec":60})",
  };
  for (auto& m : forged) ASSERT_TRUE(dev.peer().sendText(m));
  // Handled in arrival order: once this sealed message shows, every plain one before it was seen.
  dev.sendCtrl(Json{{"t", "cursor"}, {"x", 7}, {"y", 8}, {"shape", "arrow"}});
  ASSERT_TRUE(stateBecomes(*s, [](const Json& st) { return st["cursor"]["x"] == 7; }));
  Json st = s->State();
  EXPECT_EQ(dumpCompact(st["perm"]), R"({"clip":true,"files":true,"input":true})");
  EXPECT_EQ(st["name"], "Desk");
  EXPECT_EQ(st["platform"], "windows");
  EXPECT_EQ(st["peers"].size(), 0u);
  EXPECT_FALSE(st.contains("stats"));
  EXPECT_FALSE(st.contains("error"));
  EXPECT_EQ(s->Failure(), "");
  EXPECT_FALSE(s->Closed());

  // A well-formed challenge would derive new keys and cut the device off. It is ignored: the
  // device's own word, sealed, still counts, and what we send still reaches it.
  auto other = crypto::EcdhP256::generate();
  ASSERT_TRUE(dev.peer().sendText(
      dumpCompact(Json{{"t", "challenge"}, {"host_pub", b64Encode(other->publicKey())}, {"nonce", "AAAA"}})));
  dev.sendCtrl(Json{{"t", "perm"}, {"input", false}, {"files", false}});
  ASSERT_TRUE(stateBecomes(*s, [](const Json& st) {
    return dumpCompact(st["perm"]) == R"({"clip":true,"files":false,"input":false})";
  })) << dumpCompact(s->State()["perm"]);
  EXPECT_FALSE(runOnLoop(s->SendCtrl(Json{{"t", "clip_get"}})));
  ASSERT_TRUE(dev.waitEvents(1));
  EXPECT_EQ(dumpCompact(dev.events().back().msg), R"({"t":"clip_get"})");
  runOnLoop(s->Close());
}
