// Screen frames: reassembly of JPEG parts, the latest frame, waiting for a newer one, settling,
// and stills cut from the latest frame.
#include <gtest/gtest.h>

#include "core/image.h"
#include "unit/viewer/harness.h"

using namespace orvik;
using namespace orvik::viewer;
using namespace std::chrono;
using testutil::runOnLoop;

namespace {

// A tiny "JPEG file" for reassembly: only the markers are checked there.
std::string fakeJpeg(const std::string& body) { return "\xFF\xD8" + body + "\xFF\xD9"; }

// Splits a file into `n` parts and returns their payloads in index order.
std::vector<std::string> split(uint32_t seq, const std::string& file, int n, uint8_t flags = 0, uint16_t w = 64, uint16_t h = 48) {
  std::vector<std::string> out;
  size_t per = (file.size() + n - 1) / n;
  for (int i = 0; i < n; ++i) {
    size_t off = std::min(file.size(), i * per);
    out.push_back(jpegPart(seq, i, n, w, h, flags, file.substr(off, std::min(per, file.size() - off))));
  }
  return out;
}

// A real JPEG of w x h with a left-to-right ramp, so crops can be told apart.
std::string realJpeg(int w, int h) {
  Image img;
  img.w = w;
  img.h = h;
  img.channels = 3;
  img.pix.resize(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + x * 3;
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = 128;
    }
  return *encodeJPEG(img, 90);
}

void feed(Session& s, const std::vector<std::string>& parts, std::initializer_list<int> order) {
  for (int i : order) SessionTest::part(s, parts[i]);
}

}  // namespace

TEST(Reassembly, PartsInAnyOrderWithRepeatsGiveOneFrameInIndexOrder) {
  const std::string file = fakeJpeg("abcdefghijklmnopqrstuvwxyz");
  struct Case {
    const char* name;
    std::vector<int> order;  // indexes of the parts as they arrive
    bool complete;
    int count = 3;
  } cases[] = {
      {"in order", {0, 1, 2}, true},
      {"2,0,1", {2, 0, 1}, true},
      {"1,2,0: the first part lets the waiting ones follow", {1, 2, 0}, true},
      {"0,2,1", {0, 2, 1}, true},
      {"repeats do not complete early", {0, 0, 1, 1}, false},
      {"repeats then the last", {1, 1, 0, 1, 2}, true},
      {"seven parts, gaps filled one by one", {6, 3, 0, 5, 1, 4, 2}, true, 7},
      {"seven parts, repeats of waiting ones", {4, 4, 1, 0, 1, 2, 3, 6, 5}, true, 7},
  };
  for (auto& c : cases) {
    auto s = SessionTest::make();
    auto parts = split(7, file, c.count);
    for (int i : c.order) SessionTest::part(*s, parts[i]);
    auto f = s->Frame();
    if (!c.complete) {
      EXPECT_EQ(f, nullptr) << c.name;
      EXPECT_EQ(SessionTest::partials(*s), 1u) << c.name;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(*f->JPEG, file) << c.name;
    EXPECT_EQ(f->Seq, 7u);
    EXPECT_EQ(f->W, 64);
    EXPECT_EQ(f->H, 48);
    EXPECT_EQ(SessionTest::partials(*s), 0u);
    EXPECT_EQ(SessionTest::partialBytes(*s), 0u) << c.name;
  }
}

TEST(Reassembly, BadImagesAndHeadersAreDropped) {
  struct Case {
    const char* name;
    std::vector<std::string> payloads;
  } cases[] = {
      {"no start marker", {jpegPart(3, 0, 1, 8, 8, 0, "xx\xFF\xD9")}},
      {"no end marker", {jpegPart(3, 0, 1, 8, 8, 0, "\xFF\xD8xx")}},
      {"four bytes only", {jpegPart(3, 0, 1, 8, 8, 0, "\xFF\xD8\xFF\xD9")}},
      {"count zero", {jpegPart(3, 0, 0, 8, 8, 0, fakeJpeg("a"))}},
      {"index not below count", {jpegPart(3, 1, 1, 8, 8, 0, fakeJpeg("a"))}},
      {"a later part announces a larger count",
       {jpegPart(3, 0, 2, 8, 8, 0, "\xFF\xD8" "a"), jpegPart(3, 2, 3, 8, 8, 0, "b\xFF\xD9")}},
      {"header too short", {std::string("\x01\x00\x00\x00\x03\x00\x00\x00\x01\x00\x08\x00\x08", 13)}},
  };
  for (auto& c : cases) {
    auto s = SessionTest::make();
    for (auto& p : c.payloads) runOnLoop(SessionTest::video(*s, p));
    EXPECT_EQ(s->Frame(), nullptr) << c.name;
  }
}

TEST(Reassembly, NewerImageEvictsOlderPartialsAndOlderImagesNeverReplaceNewer) {
  auto s = SessionTest::make();
  auto five = split(5, fakeJpeg("five-five-five"), 3);
  auto seven = split(7, fakeJpeg("seven"), 2);
  feed(*s, five, {0, 1});
  feed(*s, seven, {0, 1});
  ASSERT_NE(s->Frame(), nullptr);
  EXPECT_EQ(s->Frame()->Seq, 7u);
  EXPECT_EQ(SessionTest::partials(*s), 0u);  // image 5's parts went with it
  // A late part of 5 starts a new partial that never completes ...
  feed(*s, five, {2});
  EXPECT_EQ(SessionTest::partials(*s), 1u);
  // ... and a complete older image is dropped: 7 stays.
  feed(*s, five, {0, 1});
  EXPECT_EQ(s->Frame()->Seq, 7u);
  // An equal number is accepted and replaces the latest frame.
  auto sevenAgain = split(7, fakeJpeg("seven-again"), 1);
  feed(*s, sevenAgain, {0});
  EXPECT_EQ(*s->Frame()->JPEG, fakeJpeg("seven-again"));
}

TEST(Reassembly, StillsGoToTheStillQueueOnly) {
  auto s = SessionTest::make();
  feed(*s, split(1, fakeJpeg("frame"), 1), {0});
  uint32_t waiterSaw = 0;
  // A waiter for a frame newer than 1 must not be woken by a still.
  runOnLoop([&]() -> task<FramePtr> {
    spawn([&]() -> task<void> {
      co_await sleepFor(20ms);
      SessionTest::part(*s, split(9, fakeJpeg("still"), 1, 1)[0]);
      SessionTest::part(*s, split(10, fakeJpeg("still2"), 1, 1)[0]);  // queue full: dropped
    });
    auto f = co_await s->WaitFrame(1, 150ms);
    waiterSaw = f ? f->Seq : 0;
    co_return f;
  }());
  EXPECT_EQ(waiterSaw, 1u);
  EXPECT_EQ(s->Frame()->Seq, 1u);
  auto still = SessionTest::takeStill(*s);
  ASSERT_NE(still, nullptr);
  EXPECT_EQ(still->Seq, 9u);
  EXPECT_EQ(*still->JPEG, fakeJpeg("still"));
  EXPECT_FALSE(SessionTest::hasStill(*s));
}

TEST(Reassembly, PartialImagesAreCappedInNumberAndBytes) {
  auto s = SessionTest::make();
  // A device that starts images and never finishes them.
  for (uint32_t seq = 100; seq < 130; ++seq) SessionTest::part(*s, jpegPart(seq, 0, 2, 8, 8, 0, std::string(1000, 'x')));
  EXPECT_EQ(SessionTest::partials(*s), kMaxPartials);
  // The newest survive: completing 129 works, completing 100 (dropped long ago) does not.
  SessionTest::part(*s, jpegPart(100, 1, 2, 8, 8, 0, "\xFF\xD9"));
  EXPECT_EQ(s->Frame(), nullptr);

  // Bytes: parts of 3 MiB each; at most 64 MiB of them stay.
  auto t = SessionTest::make();
  std::string big(3u << 20, 'y');
  for (uint32_t seq = 1; seq <= 7; ++seq)
    for (uint16_t i = 0; i < 5; ++i) SessionTest::part(*t, jpegPart(seq, i, 6, 8, 8, 0, big));
  EXPECT_LE(SessionTest::partialBytes(*t), kMaxPartialBytes);
  EXPECT_GT(SessionTest::partialBytes(*t), kMaxPartialBytes / 2);
  // One image alone over the cap is dropped as it grows.
  auto u = SessionTest::make();
  for (uint16_t i = 0; i < 30; ++i) SessionTest::part(*u, jpegPart(1, i, 40, 8, 8, 0, big));
  EXPECT_LE(SessionTest::partialBytes(*u), kMaxPartialBytes);
}

TEST(WaitFrame, WakesEveryWaiterAtOnceOnANewFrame) {
  auto s = SessionTest::make();
  feed(*s, split(1, fakeJpeg("one"), 1), {0});
  constexpr int kWaiters = 100;
  std::vector<uint32_t> got(kWaiters, 0);
  std::vector<Clock::time_point> woke(kWaiters);
  Clock::time_point sent;
  runOnLoop([&]() -> task<void> {
    int done = 0;
    Notifier allDone;
    for (int i = 0; i < kWaiters; ++i)
      spawn([&, i]() -> task<void> {
        auto f = co_await s->WaitFrame(1, 5s);
        got[i] = f ? f->Seq : 0;
        woke[i] = Clock::now();
        if (++done == kWaiters) allDone.notifyAll();
      });
    co_await sleepFor(30ms);
    EXPECT_EQ(SessionTest::frameWaiters(*s), size_t(kWaiters));  // all parked, none polling
    sent = Clock::now();
    feed(*s, split(2, fakeJpeg("two"), 1), {0});
    std::vector<Notifier*> wake{&allDone};
    while (done < kWaiters) co_await waitAny(wake, deadlineAfter(5s));
  }());
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(got[i], 2u);
    EXPECT_LT(woke[i] - sent, 1s);
  }
}

TEST(WaitFrame, LimitStopAndNoFrame) {
  auto s = SessionTest::make();
  // Before any frame, nothing arriving: null after the limit.
  auto t0 = Clock::now();
  EXPECT_EQ(runOnLoop(s->WaitFrame(0, 50ms)), nullptr);
  EXPECT_GE(Clock::now() - t0, 45ms);

  feed(*s, split(4, fakeJpeg("four"), 1), {0});
  // Its own number: the same frame after about the limit.
  t0 = Clock::now();
  auto f = runOnLoop(s->WaitFrame(4, 200ms));
  auto took = Clock::now() - t0;
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Seq, 4u);
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1500ms);
  // An older number: at once.
  EXPECT_EQ(runOnLoop(s->WaitFrame(3, 5s))->Seq, 4u);
  // The session ends while waiting: at once, with the last frame.
  t0 = Clock::now();
  f = runOnLoop([&]() -> task<FramePtr> {
    spawn([&]() -> task<void> {
      co_await sleepFor(30ms);
      SessionTest::stop(*s);
    });
    co_return co_await s->WaitFrame(4, 10s);
  }());
  EXPECT_LT(Clock::now() - t0, 2s);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Seq, 4u);
  // Frames stay readable after the end.
  EXPECT_EQ(s->Frame()->Seq, 4u);
}

TEST(WaitAnyFrame, TheFirstFrameWhateverItsNumber) {
  // A device that numbers its images from 0: its first frame is no newer than 0, yet it is the
  // first frame there is.
  auto s = SessionTest::make();
  auto t0 = Clock::now();
  auto f = runOnLoop([&]() -> task<FramePtr> {
    spawn([&]() -> task<void> {
      co_await sleepFor(30ms);
      feed(*s, split(0, fakeJpeg("zero"), 1), {0});
    });
    co_return co_await s->WaitAnyFrame(5s);
  }());
  EXPECT_LT(Clock::now() - t0, 2s);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Seq, 0u);
  // A frame there already: at once.
  t0 = Clock::now();
  EXPECT_EQ(runOnLoop(s->WaitAnyFrame(5s)), f);
  EXPECT_LT(Clock::now() - t0, 1s);
  // None coming: null after the limit, or at once when the session has ended.
  auto t = SessionTest::make();
  t0 = Clock::now();
  EXPECT_EQ(runOnLoop(t->WaitAnyFrame(60ms)), nullptr);
  EXPECT_GE(Clock::now() - t0, 55ms);
  SessionTest::stop(*t);
  t0 = Clock::now();
  EXPECT_EQ(runOnLoop(t->WaitAnyFrame(10s)), nullptr);
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(Decoded, ImagesAreNumberedBySessionAndTakeAnnouncedSizesFirstInFirstOut) {
  auto s = SessionTest::make();
  SessionTest::meta(*s) = {{100, 640, 480}, {101, 800, 600}};
  SessionTest::decoded(*s, fakeJpeg("a"));
  SessionTest::decoded(*s, fakeJpeg("b"));
  SessionTest::decoded(*s, fakeJpeg("c"));  // no size left: the latest frame's
  auto f = s->Frame();
  EXPECT_EQ(f->Seq, 3u);
  EXPECT_EQ(f->W, 800);
  EXPECT_EQ(f->H, 600);
  auto t = SessionTest::make();
  SessionTest::decoded(*t, fakeJpeg("a"));  // nothing known: 0 by 0
  EXPECT_EQ(t->Frame()->W, 0);
  EXPECT_EQ(t->Frame()->Seq, 1u);
}

TEST(Settle, QuietChangingBusyAndNoTime) {
  // A device that sends a new frame every 20 ms for `changing` and then stops.
  auto run = [](Clock::duration changing, Clock::duration quiet, Clock::duration limit, bool busy, bool ignoreBusy) {
    auto s = SessionTest::make();
    feed(*s, split(10, fakeJpeg("x"), 1), {0});
    if (busy) runOnLoop(SessionTest::ctrl(*s, Json{{"t", "cursor"}, {"x", 1}, {"y", 2}, {"shape", "loading"}}));
    return runOnLoop([&, s]() -> task<SettleResult> {
      spawn([s, changing]() -> task<void> {
        auto end = Clock::now() + changing;
        uint32_t seq = 11;
        while (Clock::now() < end) {
          co_await sleepFor(20ms);
          SessionTest::part(*s, jpegPart(seq++, 0, 1, 8, 8, 0, fakeJpeg("y")));
        }
      });
      co_return co_await s->Settle(quiet, limit, ignoreBusy);
    }());
  };
  auto quiet = run(0ms, 100ms, 2s, false, false);
  EXPECT_TRUE(quiet.settled);
  EXPECT_EQ(quiet.advance, 0u);
  EXPECT_GE(quiet.took, 95ms);
  EXPECT_LT(quiet.took, 1s);

  auto changing = run(3s, 100ms, 400ms, false, false);
  EXPECT_FALSE(changing.settled);
  EXPECT_GE(changing.advance, 5u);
  EXPECT_GE(changing.took, 400ms);

  auto settlesAfterChanges = run(200ms, 100ms, 3s, false, false);
  EXPECT_TRUE(settlesAfterChanges.settled);
  EXPECT_GE(settlesAfterChanges.advance, 3u);

  auto busy = run(0ms, 50ms, 500ms, true, false);
  EXPECT_FALSE(busy.settled);
  auto busyIgnored = run(0ms, 50ms, 500ms, true, true);
  EXPECT_TRUE(busyIgnored.settled);

  // Quiet, but for less than the quiet period before the limit: not settled.
  auto tooShort = run(0ms, 1s, 200ms, false, false);
  EXPECT_FALSE(tooShort.settled);
  EXPECT_GE(tooShort.took, 195ms);

  auto none = run(0ms, 100ms, 0ms, false, false);
  EXPECT_FALSE(none.settled);
  EXPECT_EQ(none.advance, 0u);
  EXPECT_LT(none.took, 50ms);
}

TEST(StillFromFrame, AndroidCutsTheLatestFrameClippedToIt) {
  auto s = SessionTest::make();
  SessionTest::setPlatform(*s, "android");
  // No frame yet and none coming.
  auto none = runOnLoop(s->Still(0, 0, 10, 10, 50ms));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.err.text(), "まだ 1 枚も画面が来ていません");
  EXPECT_TRUE(none.err.is(ErrKind::NoFrame));

  std::string jpeg = realJpeg(64, 48);
  feed(*s, split(3, jpeg, 4, 0, 64, 48), {3, 1, 0, 2});
  ASSERT_NE(s->Frame(), nullptr);
  struct Case {
    int x, y, w, h;
    int wantW, wantH;
  } cases[] = {
      {0, 0, 0, 0, 64, 48},      // whole screen: the frame itself
      {10, 5, 20, 10, 20, 10},   // inside
      {50, 40, 100, 100, 14, 8}, // beyond the right and bottom edges: clipped
      {-5, -5, 15, 10, 10, 5},   // negative corner: clipped at 0
  };
  for (auto& c : cases) {
    auto r = runOnLoop(s->Still(c.x, c.y, c.w, c.h, 1s));
    ASSERT_TRUE(r) << r.err.text();
    EXPECT_EQ(r->frame->W, c.wantW);
    EXPECT_EQ(r->frame->H, c.wantH);
    EXPECT_EQ(r->frame->Seq, 3u);
    ASSERT_TRUE(r->info);
    EXPECT_EQ(dumpCompact(*r->info), strf("{\"from\":\"frame\",\"w\":%d,\"h\":%d}", c.wantW, c.wantH));
    auto img = decodeImage(*r->frame->JPEG);
    ASSERT_TRUE(img) << img.err.text();
    EXPECT_EQ(img->w, c.wantW);
    EXPECT_EQ(img->h, c.wantH);
    if (c.w <= 0) {
      EXPECT_EQ(r->frame.get(), s->Frame().get());  // not re-encoded
    }
  }
  // The cut keeps the picture: the ramp's left edge of a crop at x=40 is bright.
  auto r = runOnLoop(s->Still(40, 0, 8, 8, 1s));
  auto img = decodeImage(*r->frame->JPEG);
  EXPECT_NEAR(img->row(4)[0], 40 * 255 / 63, 12);

  auto outside = runOnLoop(s->Still(100, 100, 10, 10, 1s));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.err.text(), "指定された範囲が画面の外です");

  // A frame that is not a decodable picture.
  auto t = SessionTest::make();
  SessionTest::setPlatform(*t, "android");
  feed(*t, split(1, fakeJpeg("not really"), 1), {0});
  auto bad = runOnLoop(t->Still(0, 0, 4, 4, 1s));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.err.text().rfind("画面を読めません: ", 0), 0u) << bad.err.text();
}

TEST(StillFromFrame, AndroidWaitsForAFirstFrame) {
  auto s = SessionTest::make();
  SessionTest::setPlatform(*s, "android");
  std::string jpeg = realJpeg(32, 32);
  auto r = runOnLoop([&]() -> task<Result<StillResult>> {
    spawn([&]() -> task<void> {
      co_await sleepFor(50ms);
      feed(*s, split(1, jpeg, 1, 0, 32, 32), {0});
    });
    co_return co_await s->Still(0, 0, 0, 0, 2s);
  }());
  ASSERT_TRUE(r) << r.err.text();
  EXPECT_EQ(r->frame->Seq, 1u);
}

