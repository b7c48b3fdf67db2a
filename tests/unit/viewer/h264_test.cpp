// The ffmpeg decoder's own parts: cutting its output into JPEG images, the access unit
// delimiters written after each message, and the life of the process (with small shell
// scripts standing in for ffmpeg, so that each way of ending can be provoked).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/process.h"
#include "support/run_loop.h"
#include "viewer/h264.h"

using namespace orvik;
using namespace orvik::viewer;
using namespace std::chrono_literals;
using testutil::runOnLoop;

namespace {

std::string img(const std::string& body) { return std::string("\xFF\xD8", 2) + body + std::string("\xFF\xD9", 2); }

std::vector<std::string> cutAll(const std::vector<std::string>& chunks, JpegCutter* keep = nullptr) {
  JpegCutter local;
  JpegCutter& c = keep ? *keep : local;
  std::vector<std::string> out;
  for (auto& ch : chunks) c.feed(ch, [&](std::string i) { out.push_back(std::move(i)); });
  return out;
}

}  // namespace

TEST(JpegCutter, ImagesAreCutAtTheirMarkersWhateverTheReads) {
  const std::string a = img("first picture"), b = img(std::string("second \xFF\x00 pic", 13));
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  } cases[] = {
      {"two images in one read", {a + b}, {a, b}},
      {"junk before and between is dropped", {"junk" + a + "more junk" + b}, {a, b}},
      {"end marker split between reads", {a.substr(0, a.size() - 1), a.substr(a.size() - 1)}, {a}},
      {"start marker split between reads", {std::string("\xFF", 1), a.substr(1)}, {a}},
      {"an unfinished image waits for its end", {a + b.substr(0, 5)}, {a}},
      {"a D9 right after the start marker does not end it", {std::string("\xFF\xD8\xD9xx\xFF\xD9", 7)},
       {std::string("\xFF\xD8\xD9xx\xFF\xD9", 7)}},
  };
  for (auto& c : cases) EXPECT_EQ(cutAll(c.chunks), c.want) << c.name;

  // Every split point of two images gives them once each, in order.
  const std::string both = a + b;
  for (size_t cut = 0; cut <= both.size(); cut++)
    EXPECT_EQ(cutAll({both.substr(0, cut), both.substr(cut)}), (std::vector<std::string>{a, b})) << cut;
  // One byte at a time.
  std::vector<std::string> bytes;
  for (char ch : both) bytes.emplace_back(1, ch);
  EXPECT_EQ(cutAll(bytes), (std::vector<std::string>{a, b}));
}

TEST(JpegCutter, OutputWithoutAStartMarkerIsDroppedPastOneMebibyte) {
  JpegCutter c;
  cutAll({std::string(JpegCutter::kMaxNoMarker, 'x')}, &c);
  EXPECT_EQ(c.buffered(), JpegCutter::kMaxNoMarker);  // kept up to the limit
  cutAll({"y"}, &c);
  EXPECT_EQ(c.buffered(), 0u);  // past it, all of it goes
  // A picture after the discarded junk still comes out.
  EXPECT_EQ(cutAll({img("after")}, &c), (std::vector<std::string>{img("after")}));
}

TEST(AccessUnits, ExactlyOneDelimiterBetweenMessages) {
  const std::string aud4("\x00\x00\x00\x01\x09\xF0", 6), aud3("\x00\x00\x01\x09\x10", 5);
  const std::string slice("\x00\x00\x00\x01\x65\x88", 6);
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"4-byte start code delimiter first", aud4 + slice, slice},
      {"3-byte start code delimiter first", aud3 + slice, slice},
      {"no delimiter", slice, slice},
      {"a delimiter later is kept", slice + aud4, slice + aud4},
      {"too short to hold one", std::string("\x00\x00\x01\x09", 4), std::string("\x00\x00\x01\x09", 4)},
  };
  for (auto& c : cases) EXPECT_EQ(std::string(withoutLeadingDelimiter(c.in)), c.want) << c.name;
  EXPECT_EQ(std::string(kAccessUnitDelimiter), aud4);
}

TEST(AccessUnits, FfmpegKeepsEveryArgumentOfTheDecoderInOrder) {
  // The low-latency additions go in between; the decoder's own arguments keep their order.
  const std::vector<std::string> base{"-hide_banner", "-loglevel", "error", "-flags", "low_delay", "-f", "h264",
                                      "-i", "pipe:0", "-f", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", "pipe:1"};
  auto args = ffmpegArgs();
  size_t at = 0;
  for (auto& a : args)
    if (at < base.size() && a == base[at]) at++;
  EXPECT_EQ(at, base.size());
  EXPECT_EQ(args.back(), "pipe:1");
  auto idx = [&](const std::string& s) { return std::find(args.begin(), args.end(), s) - args.begin(); };
  EXPECT_LT(idx("-probesize"), idx("-i"));
  EXPECT_LT(idx("-analyzeduration"), idx("-i"));
  EXPECT_GT(idx("-threads"), idx("-i"));
}

// ---- the process -----------------------------------------------------------------------------

namespace {

// The product's write limit of 5 s, shortened here (it is read once, at the first write).
const bool kShortWriteLimit = [] { return ::setenv("ORVIK_SEAM_H264_WRITE_MS", "1000", 1) == 0; }();

class FakeFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testutil::makeTempDir(); }

  // A script that plays ffmpeg; it is given ffmpeg's arguments and ignores them.
  std::string script(const std::string& body) {
    std::string p = dir_ + "/ffmpeg-" + std::to_string(n_++);
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }

  static bool gone(pid_t pid) {
    // Reaped: no process (not even a zombie) with that id.
    return ::kill(pid, 0) == -1 && errno == ESRCH;
  }

  // Runs the loop until pred holds or the time is up.
  template <class P>
  static bool loopUntil(P pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) runOnLoop(sleepFor(10ms));
    return pred();
  }

  std::string dir_;
  int n_ = 0;
};

}  // namespace

TEST_F(FakeFfmpeg, ImagesComeOutOnceEachAcrossMessages) {
  std::vector<std::string> got;
  auto d = H264Decoder::start(script("exec cat"), [&](std::string j) { got.push_back(std::move(j)); });
  ASSERT_TRUE(d) << d.err.text();
  const std::string a = img("aaaa"), b = img("bbbb"), c = img("cccc");
  runOnLoop((*d)->Write(a + b));                      // two in one message
  runOnLoop((*d)->Write(c.substr(0, 3)));             // one across two messages
  runOnLoop((*d)->Write(c.substr(3)));
  EXPECT_TRUE(loopUntil([&] { return got.size() >= 3; }, 5s));
  // cat hands back the delimiter written after each message too, inside the split image.
  const std::string cSplit = c.substr(0, 3) + std::string(kAccessUnitDelimiter) + c.substr(3);
  EXPECT_EQ(got, (std::vector<std::string>{a, b, cSplit}));
  EXPECT_FALSE((*d)->Dead());
  pid_t pid = (*d)->pid();
  runOnLoop((*d)->Close());
  EXPECT_TRUE((*d)->Dead());
  EXPECT_TRUE(gone(pid));
}

TEST_F(FakeFfmpeg, TheDumpHoldsEverythingWritten) {
  std::string dump = dir_ + "/dump.h264";
  ::setenv("ORVIK_H264_DUMP", dump.c_str(), 1);
  auto d = H264Decoder::start(script("cat >/dev/null  # its output stays open: the decoder stays alive"), [](std::string) {});
  ::unsetenv("ORVIK_H264_DUMP");
  ASSERT_TRUE(d);
  runOnLoop((*d)->Write("one"));
  runOnLoop((*d)->Write(std::string(kAccessUnitDelimiter) + "two"));
  runOnLoop((*d)->Close());
  std::ifstream in(dump, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const std::string aud(kAccessUnitDelimiter);
  EXPECT_EQ(all, "one" + aud + "two" + aud);
}

TEST_F(FakeFfmpeg, DeadWhenItEndsOrStopsReading) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"exits at once", "exit 0"},
      {"closes its input and lingers", "exec 0<&-; exec sleep 30"},
  };
  for (auto& c : cases) {
    auto d = H264Decoder::start(script(c.body), [](std::string) {});
    ASSERT_TRUE(d) << c.name;
    // Writing goes on until the broken pipe shows; the decoder never blocks on it.
    for (int i = 0; i < 50 && !(*d)->Dead(); i++) {
      runOnLoop((*d)->Write(std::string(65536, 'x')));
      runOnLoop(sleepFor(10ms));
    }
    EXPECT_TRUE((*d)->Dead()) << c.name;
    pid_t pid = (*d)->pid();
    runOnLoop((*d)->Close());  // still reaps it
    EXPECT_TRUE(gone(pid)) << c.name;
  }
}

TEST_F(FakeFfmpeg, OneThatStopsTakingInputIsKilledAndTheWriterGoesOn) {
  ASSERT_TRUE(kShortWriteLimit);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"never reads", "exec sleep 30"},
      {"reads a little, then stops", "head -c 100000 >/dev/null; exec sleep 30"},
  };
  for (auto& c : cases) {
    auto d = H264Decoder::start(script(c.body), [](std::string) {});
    ASSERT_TRUE(d) << c.name;
    const pid_t pid = (*d)->pid();
    // Far more than the pipe holds: the write waits for a reader that does not come, up to
    // the limit, and then ends with the decoder dead.
    auto t0 = std::chrono::steady_clock::now();
    runOnLoop((*d)->Write(std::string(size_t(4) << 20, 'x')));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 900ms) << c.name;
    EXPECT_LT(took, 10s) << c.name;
    EXPECT_TRUE((*d)->Dead()) << c.name;
    // Killed and reaped without a Close; a further write is dropped at once.
    EXPECT_TRUE(loopUntil([&] { return gone(pid); }, 5s)) << c.name;
    runOnLoop((*d)->Write("more"));
    runOnLoop((*d)->Close());
  }
}

TEST_F(FakeFfmpeg, CloseKillsOneThatIgnoresTheEndOfItsInput) {
  auto d = H264Decoder::start(script("exec sleep 30"), [](std::string) {});
  ASSERT_TRUE(d);
  pid_t pid = (*d)->pid();
  auto t0 = std::chrono::steady_clock::now();
  runOnLoop((*d)->Close());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);  // it was given its two seconds
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(gone(pid));
}

TEST_F(FakeFfmpeg, ADroppedDecoderTakesItsProcessWithIt) {
  pid_t pid;
  {
    auto d = H264Decoder::start(script("exec cat"), [](std::string) {});
    ASSERT_TRUE(d);
    pid = (*d)->pid();
  }
  EXPECT_TRUE(loopUntil([&] { return gone(pid); }, 5s));
}

TEST_F(FakeFfmpeg, NoExecutableIsAnError) {
  auto d = H264Decoder::start("", [](std::string) {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.err.text(), "ffmpeg が見つかりません");
  auto e = H264Decoder::start(dir_ + "/none", [](std::string) {});
  EXPECT_FALSE(e);
}
