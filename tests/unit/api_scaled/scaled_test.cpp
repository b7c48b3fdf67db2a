// Pictures in the size a model sees them: the fit, the scaled frame of a session with its kept
// images (one encode for many askers, nothing kept once the session has ended), and any picture.
#include <gtest/gtest.h>

#include <vector>

#include "api/scaled.h"
#include "core/image.h"
#include "support/run_loop.h"
#include "viewer/relay.h"
#include "viewer/session.h"

namespace orvik::viewer {
// Reaches into a Session the way its reading task does, without a network.
struct SessionTest {
  static std::shared_ptr<Session> make() {
    Options o;
    o.Device = "123456789";
    return std::shared_ptr<Session>(new Session(std::move(o), "0123abcd", *RelayConn::over(nullptr)));
  }
  static FramePtr publish(Session& s, int w, int h, std::string jpeg) {
    auto f = std::make_shared<Frame>();
    f->Seq = s.frameSeq_ + 1;
    f->W = w;
    f->H = h;
    f->JPEG = std::make_shared<const std::string>(std::move(jpeg));
    f->At = Clock::now();
    s.publish(f);
    return f;
  }
  static void stop(Session& s) {
    s.closed_ = true;
    s.stop_.fire();
  }
};
}  // namespace orvik::viewer

namespace orvik::api {
namespace {

using testutil::runOnLoop;
using viewer::SessionTest;

TEST(FitWithin, KeepsTheAspectNeverGrowsAndNeverVanishes) {
  struct Case {
    const char* what;
    int w, h, maxW, maxH;
    int wantW, wantH;
    const char* scale;
  };
  const Case cases[] = {
      {"landscape, both bounds bind", 1920, 1080, 1280, 720, 1280, 720, "0.666667"},
      {"landscape, width binds", 1920, 1080, 1280, 800, 1280, 720, "0.666667"},
      {"landscape, height rounded", 1920, 1080, 1000, 1000, 1000, 563, "0.520833"},
      {"portrait, height binds", 1080, 1920, 1280, 720, 405, 720, "0.375"},
      {"portrait phone into a square", 540, 960, 480, 480, 270, 480, "0.5"},
      {"smaller than the box: unchanged", 320, 240, 1280, 720, 320, 240, "1"},
      {"exactly the box", 1280, 720, 1280, 720, 1280, 720, "1"},
      {"width bound only", 1920, 1080, 960, 0, 960, 540, "0.5"},
      {"height bound only", 1920, 1080, 0, 540, 960, 540, "0.5"},
      {"negative bound means none", 1920, 1080, -5, 540, 960, 540, "0.5"},
      {"no bounds", 1920, 1080, 0, 0, 1920, 1080, "1"},
      {"a sliver keeps one pixel", 1, 1000, 10, 10, 1, 10, "1"},
      {"a flat strip keeps one row", 5000, 1, 100, 100, 100, 1, "0.02"},
      {"no size at all", 0, 0, 10, 10, 1, 1, "1"},
  };
  for (const Case& c : cases) {
    Fit f = fitWithin(c.w, c.h, c.maxW, c.maxH);
    EXPECT_EQ(f.w, c.wantW) << c.what;
    EXPECT_EQ(f.h, c.wantH) << c.what;
    EXPECT_EQ(scaleText(f.scale), c.scale) << c.what;
  }
}

// A caller's bound: not positive is none; any bound past the largest picture is kept at one
// value that still shrinks nothing (the same answer for max_w=40000 as for max_w=1e12).
TEST(BoundSide, NoneWhenNotPositiveAndNeverPastEveryPicture) {
  struct Case {
    int64_t v;
    int want;
  } cases[] = {
      {-4, 0},
      {0, 0},
      {1, 1},
      {200, 200},
      {kMaxBoundSide, kMaxBoundSide},
      {kMaxBoundSide + 1, kMaxBoundSide},
      {INT64_MAX, kMaxBoundSide},
      {INT64_MIN, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(boundSide(c.v), c.want) << c.v;
  const Fit huge = fitWithin(kMaxImageSide, 1, boundSide(INT64_MAX), 0);
  EXPECT_EQ(huge.w, kMaxImageSide);
  EXPECT_EQ(scaleText(huge.scale), "1");
}

std::string jpegOf(int w, int h, int quality = 90) {
  Image img;
  img.w = w;
  img.h = h;
  img.channels = 3;
  img.pix.resize(size_t(w) * h * 3);
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = uint8_t((i * 31 + i / 97) & 0xFF);
  return *encodeJPEG(img, quality);
}

ImageSize decodedSize(const ScaledImage& r) {
  auto img = decodeImage(*r.jpeg);
  EXPECT_TRUE(img.ok()) << img.err.msg;
  return img.ok() ? ImageSize{img->w, img->h} : ImageSize{};
}

TEST(ScaledFrame, ManyAskersOfOneFrameShareOneEncode) {
  auto s = SessionTest::make();
  viewer::FramePtr f = SessionTest::publish(*s, 640, 360, jpegOf(640, 360));
  // Asked five times at once: the first makes it, the others wait for that one.
  auto all = runOnLoop([](std::shared_ptr<viewer::Session> s, viewer::FramePtr f) -> task<std::vector<Result<ScaledImage>>> {
    std::vector<Result<ScaledImage>> out(5);
    int left = 5;
    Notifier done;
    for (int i = 0; i < 5; ++i)
      spawn([](std::shared_ptr<viewer::Session> s, viewer::FramePtr f, Result<ScaledImage>* slot, int* left,
               Notifier* done) -> task<void> {
        *slot = co_await scaledFrame(s, f, 320, 0, 80);
        if (--*left == 0) done->notifyAll();
      }(s, f, &out[size_t(i)], &left, &done));
    while (left > 0) co_await waitAnyOf(deadlineAfter(std::chrono::seconds(10)), &done);
    co_return out;
  }(s, f));
  ASSERT_TRUE(all[0].ok()) << all[0].err.msg;
  EXPECT_EQ(all[0]->w, 320);
  EXPECT_EQ(all[0]->h, 180);
  EXPECT_EQ(all[0]->seq, f->Seq);
  EXPECT_EQ(scaleText(all[0]->scale), "0.5");
  EXPECT_EQ(decodedSize(*all[0]).w, 320);
  EXPECT_EQ(decodedSize(*all[0]).h, 180);
  for (auto& r : all) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->jpeg, all[0]->jpeg) << "one encode, shared";
  }
  // Asked again later: the kept image. Another quality is another image; the first stays kept.
  auto again = runOnLoop(scaledFrame(s, f, 320, 0, 80));
  EXPECT_EQ(again->jpeg, all[0]->jpeg);
  auto low = runOnLoop(scaledFrame(s, f, 320, 0, 20));
  ASSERT_TRUE(low.ok());
  EXPECT_NE(low->jpeg, all[0]->jpeg);
  EXPECT_LT(low->jpeg->size(), all[0]->jpeg->size());
  EXPECT_EQ(runOnLoop(scaledFrame(s, f, 320, 0, 80))->jpeg, all[0]->jpeg);

  // A newer frame is scaled afresh.
  viewer::FramePtr g = SessionTest::publish(*s, 640, 360, jpegOf(640, 360, 70));
  auto next = runOnLoop(scaledFrame(s, g, 320, 0, 80));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->seq, g->Seq);
  EXPECT_NE(next->jpeg, all[0]->jpeg);

  // Nothing shrinks and no quality asked: the frame's own bytes, without any work.
  auto same = runOnLoop(scaledFrame(s, g, 1280, 720, -1));
  EXPECT_EQ(same->jpeg, g->JPEG);
  EXPECT_EQ(same->w, 640);
  EXPECT_EQ(scaleText(same->scale), "1");
  // ... but a quality asked for is honoured at the same size.
  auto requality = runOnLoop(scaledFrame(s, g, 1280, 720, 30));
  EXPECT_NE(requality->jpeg, g->JPEG);
  EXPECT_EQ(decodedSize(*requality).w, 640);

  // The session's kept images go with it.
  EXPECT_GE(scaledCacheSessions(), 1u);
  SessionTest::stop(*s);
  EXPECT_EQ(scaledCacheSessions(), 0u);
}

TEST(ScaledFrame, RefusesWhatItCannotScale) {
  auto s = SessionTest::make();
  auto none = runOnLoop(scaledFrame(s, nullptr, 320, 0, 80));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.err.msg, "まだ 1 枚も画面が来ていません");
  viewer::FramePtr broken = SessionTest::publish(*s, 640, 360, std::string("\xFF\xD8 not a picture \xFF\xD9"));
  auto bad = runOnLoop(scaledFrame(s, broken, 320, 0, 80));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err.msg.rfind("jpeg: ", 0), 0u) << bad.err.msg;
  SessionTest::stop(*s);
}

TEST(ScaleImage, AnyPictureBecomesAFittedJpeg) {
  Image rgba;
  rgba.w = 400;
  rgba.h = 100;
  rgba.channels = 4;
  rgba.pix.assign(size_t(400) * 100 * 4, 200);
  auto png = std::make_shared<const std::string>(*encodePNG(rgba));
  auto r = runOnLoop(scaleImage(png, 100, 100, -1));
  ASSERT_TRUE(r.ok()) << r.err.msg;
  EXPECT_EQ(r->w, 100);
  EXPECT_EQ(r->h, 25);
  EXPECT_EQ(r->seq, 0u);
  EXPECT_EQ(sniffImage(*r->jpeg), ImageFormat::JPEG);
  EXPECT_EQ(decodedSize(*r).h, 25);
  // Already small enough: still a JPEG of its own size.
  auto same = runOnLoop(scaleImage(png, 1000, 1000, 50));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(sniffImage(*same->jpeg), ImageFormat::JPEG);
  EXPECT_EQ(decodedSize(*same).w, 400);
  EXPECT_FALSE(runOnLoop(scaleImage(std::make_shared<const std::string>("text"), 10, 10, -1)).ok());
}

}  // namespace
}  // namespace orvik::api
