// Devices that send their screen as H.264, decoded by a real ffmpeg under the real `serve`;
// the stand-in device encodes its screen with ffmpeg (libx264) too.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <fstream>
#include <thread>

#include "core/image.h"
#include "integration/registry/agent_sim.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {

constexpr const char* kVideo = "264000001";   // sends H.264, 640x480 (a small screen hides its text field)
constexpr const char* kPlain = "264000002";   // sends JPEG
constexpr const char* kStubborn = "264000003";  // sends H.264 even to a viewer that cannot decode it
constexpr const char* kLarge = "264000004";     // sends H.264, 1920x1080: its keyframes overfill a pipe
constexpr const char* kSteady = "264000005";    // sends H.264 at its frame rate whatever the screen does

// The ffmpeg processes whose parent is `parent` (zombies included: they must not exist).
std::vector<ProcInfo> ffmpegChildren(pid_t parent) {
  auto all = childrenOf(parent);
  std::erase_if(all, [](const ProcInfo& p) { return p.comm != "ffmpeg"; });
  return all;
}

// Children of `parent` that have ended but were not reaped.
std::vector<ProcInfo> zombies(pid_t parent) {
  auto all = childrenOf(parent);
  std::erase_if(all, [](const ProcInfo& p) { return p.state != 'Z'; });
  return all;
}

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The largest difference of 8x8 block means over all channels: near 0 for the same picture
// through a lossy codec, large where a picture differs (typed text, for one).
int blockDiff(const std::string& jpegA, const std::string& jpegB) {
  auto a = decodeImage(jpegA), b = decodeImage(jpegB);
  if (!a || !b || a->w != b->w || a->h != b->h || a->channels != b->channels) return 1000;
  int worst = 0;
  for (int by = 0; by + 8 <= a->h; by += 8)
    for (int bx = 0; bx + 8 <= a->w; bx += 8)
      for (int c = 0; c < a->channels; c++) {
        int sa = 0, sb = 0;
        for (int y = by; y < by + 8; y++)
          for (int x = bx; x < bx + 8; x++) {
            sa += a->row(y)[x * a->channels + c];
            sb += b->row(y)[x * b->channels + c];
          }
        worst = std::max(worst, std::abs(sa - sb) / 64);
      }
  return worst;
}

constexpr int kSame = 12;  // block means of one picture before and after H.264 + JPEG

class H264 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new Sim(startSim());
    Json v = deviceConfig(kVideo, "Video", "linux", 640, 480, "1234");
    v["h264"] = true;
    v["fps"] = 30;
    putDevice(*sim_, v);
    putDevice(*sim_, deviceConfig(kPlain, "Plain", "linux", 320, 240, "1234"));
    agent_ = new Agent(startAgentFor(*sim_));
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete sim_;
  }
  void TearDown() override { setDeviceFaults(*sim_, kVideo, Json::object()); }

  static Sim& sim() { return *sim_; }
  static Agent& agent() { return *agent_; }

  static std::string deviceScreen(const std::string& id) {
    auto r = simCall(sim(), "GET", "/_sim/devices/" + id + "/screen?q=95");
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  // The device's view of the viewer on relay session sid.
  static Json viewer(const std::string& id, const std::string& sid) {
    Json d = bodyJson(simCall(sim(), "GET", "/_sim/devices/" + id));
    if (d.contains("viewers"))
      for (auto& v : d["viewers"])
        if (str(v, "sid") == sid) return v;
    return Json();
  }
  static void type(const std::string& id, const std::string& text) {
    auto r = simCall(sim(), "POST", "/_sim/devices/" + id + "/input", R"({"t":"text","s":")" + text + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static void forceFrame(const std::string& id) {
    auto r = simCall(sim(), "POST", "/_sim/devices/" + id + "/frame");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static HttpResult frameAfter(const std::string& sid, uint32_t seq, int timeoutMs = 5000) {
    return agent().get("/sessions/" + sid + "/frame?since_seq=" + std::to_string(seq) +
                       "&timeout_ms=" + std::to_string(timeoutMs));
  }
  static uint32_t seqOf(const HttpResult& r) {
    return static_cast<uint32_t>(std::stoul("0" + r.header("X-Frame-Seq")));
  }
  // Waits until the session's frame shows what the device shows now.
  static bool showsDeviceScreen(const std::string& sid, const std::string& device, std::chrono::milliseconds limit,
                                HttpResult* last = nullptr) {
    return eventually(
        [&] {
          auto f = agent().get("/sessions/" + sid + "/frame");
          if (last) *last = f;
          return f.status == 200 && blockDiff(f.body, deviceScreen(device)) < kSame;
        },
        limit);
  }
  static void closeSession(const std::string& sid) { agent().del("/sessions/" + sid); }

  static Sim* sim_;
  static Agent* agent_;
};
Sim* H264::sim_ = nullptr;
Agent* H264::agent_ = nullptr;

}  // namespace

TEST_F(H264, FramesShowWhatTheDeviceDrew) {
  std::string sid = openSession(agent(), kVideo, "1234");
  ASSERT_FALSE(sid.empty());
  auto first = frameAfter(sid, 0);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("X-Frame-Width"), "640");
  EXPECT_EQ(first.header("X-Frame-Height"), "480");
  // Really H.264, decoded by one ffmpeg of serve's own.
  Json v = viewer(kVideo, sid);
  EXPECT_EQ(v["video"], "h264") << dumpCompact(v);
  EXPECT_EQ(v["h264"], true);
  EXPECT_EQ(ffmpegChildren(agent().proc.pid).size(), 1u);
  const std::string before = deviceScreen(kVideo);
  EXPECT_LT(blockDiff(first.body, before), kSame);

  // A change on the device shows up, numbered by the session one after the other.
  type(kVideo, "Hello H264");
  HttpResult shown;
  ASSERT_TRUE(showsDeviceScreen(sid, kVideo, 5s, &shown));
  EXPECT_GT(blockDiff(before, deviceScreen(kVideo)), 3 * kSame);  // the comparison can tell them apart
  EXPECT_GT(seqOf(shown), seqOf(first));
  closeSession(sid);
  EXPECT_TRUE(eventually([&] { return ffmpegChildren(agent().proc.pid).empty(); }, 5s));
}

// A steady device plays one loop encoded up front, with no encoder of its own per viewer: the
// pictures keep differing, and the decoder goes on past the loop's end (its IDR comes again).
TEST_F(H264, ASteadyDeviceLoopsItsPicturesWithoutAnEncoderPerViewer) {
  Json v = deviceConfig(kSteady, "Steady", "linux", 320, 240, "1234");
  v["h264"] = true;
  v["fps"] = 30;
  v["steady"] = true;
  putDevice(sim(), v);
  std::string sid = openSession(agent(), kSteady, "1234");
  ASSERT_FALSE(sid.empty());
  auto first = frameAfter(sid, 0);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(viewer(kSteady, sid)["video"], "h264");
  const uint32_t firstSeq = seqOf(first);
  constexpr uint32_t kLoop = 50;
  uint32_t seq = firstSeq;
  std::string prev = first.body;
  int pictures = 0, moved = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (seq < firstSeq + 2 * kLoop + 5 && std::chrono::steady_clock::now() < deadline) {
    auto r = frameAfter(sid, seq);
    ASSERT_EQ(r.status, 200) << r.body;
    ++pictures;
    if (blockDiff(prev, r.body) > kSame) ++moved;
    prev = r.body;
    seq = seqOf(r);
  }
  EXPECT_GE(seq, firstSeq + 2 * kLoop + 5) << "pictures stopped coming after " << pictures;
  EXPECT_GT(moved, pictures / 2) << "the block moves from one picture to the next";
  EXPECT_TRUE(eventually([&] { return ffmpegChildren(sim().proc.pid).empty(); }, 5s))
      << "the loop's encoder has ended and no other runs for the viewer";
  closeSession(sid);
}

TEST_F(H264, AStillScreenShowsItsLastPictureAtOnce) {
  std::string sid = openSession(agent(), kVideo, "1234");
  ASSERT_FALSE(sid.empty());
  ASSERT_EQ(frameAfter(sid, 0).status, 200);
  for (const char* s : {"a", "b", "c"}) {
    type(kVideo, s);
    std::this_thread::sleep_for(60ms);
  }
  // The device falls silent: no further message carries the last picture along.
  const std::string& rsid = sid;  // the relay session is named by the session's id
  uint64_t sent = 0;
  ASSERT_TRUE(eventually(
      [&] {
        uint64_t n = static_cast<uint64_t>(integer(viewer(kVideo, rsid), "frames"));
        bool still = n == sent && n > 0;
        sent = n;
        return still;
      },
      5s));
  std::this_thread::sleep_for(300ms);
  int64_t lastSentNs = integer(viewer(kVideo, rsid), "last_frame_ns");
  int64_t askedNs = nowNs();
  auto f = agent().get("/sessions/" + sid + "/frame");
  ASSERT_EQ(f.status, 200);
  EXPECT_LT(blockDiff(f.body, deviceScreen(kVideo)), kSame) << "the last picture was held back";
  // The frame was published within 200 ms of the device sending it.
  int64_t ageMs = std::stoll("0" + f.header("X-Frame-Age-Ms"));
  int64_t publishedAfterMs = (askedNs - lastSentNs) / 1000000 - ageMs;
  EXPECT_LT(publishedAfterMs, 200) << "device sent " << (askedNs - lastSentNs) / 1000000 << " ms ago, frame age "
                                   << ageMs << " ms";
  closeSession(sid);
}

TEST_F(H264, NoDecoderBeforeTheFirstKeyframe) {
  setDeviceFaults(sim(), kVideo, Json{{"withhold_keyframes", true}});
  uint64_t since = simEventsNext(sim(), kVideo);
  std::string sid = openSession(agent(), kVideo, "1234");
  ASSERT_FALSE(sid.empty());
  // Pictures without their keyframe: each asks for one, none starts ffmpeg.
  // (Forced frames that meet a busy encoder merge into one picture: ask until two requests came.)
  size_t asked = 0;
  for (int i = 0; i < 30 && asked < 2; i++) {
    forceFrame(kVideo);
    asked = ctrlMessages(sim(), kVideo, since, "keyframe", asked + 1, 300ms).size();
  }
  EXPECT_GE(asked, 2u);
  EXPECT_TRUE(ffmpegChildren(agent().proc.pid).empty());
  EXPECT_EQ(frameAfter(sid, 0, 300).status, 503);  // no picture at all yet
  // Keyframes again: the next request is answered with one, and the screen arrives.
  setDeviceFaults(sim(), kVideo, Json::object());
  forceFrame(kVideo);
  auto f = frameAfter(sid, 0, 5000);
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_EQ(seqOf(f), 1u);
  EXPECT_LT(blockDiff(f.body, deviceScreen(kVideo)), kSame);
  EXPECT_EQ(ffmpegChildren(agent().proc.pid).size(), 1u);
  closeSession(sid);
}

TEST_F(H264, AKilledDecoderIsReplacedAtTheNextKeyframe) {
  std::string sid = openSession(agent(), kVideo, "1234");
  ASSERT_FALSE(sid.empty());
  auto first = frameAfter(sid, 0);
  ASSERT_EQ(first.status, 200);
  auto procs = ffmpegChildren(agent().proc.pid);
  ASSERT_EQ(procs.size(), 1u);
  const pid_t old = procs[0].pid;
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  std::this_thread::sleep_for(200ms);  // its output ends; the decoder is dead

  uint64_t since = simEventsNext(sim(), kVideo);
  type(kVideo, "after the kill");
  EXPECT_GE(ctrlMessages(sim(), kVideo, since, "keyframe", 1, 5s).size(), 1u);
  HttpResult shown;
  ASSERT_TRUE(showsDeviceScreen(sid, kVideo, 10s, &shown));
  EXPECT_GT(seqOf(shown), seqOf(first));
  procs = ffmpegChildren(agent().proc.pid);
  ASSERT_EQ(procs.size(), 1u);  // the killed one reaped, a fresh one running
  EXPECT_NE(procs[0].pid, old);
  closeSession(sid);
  EXPECT_TRUE(eventually([&] { return ffmpegChildren(agent().proc.pid).empty(); }, 5s));
}

TEST_F(H264, WithoutFfmpegTheDeviceIsToldAndJpegStillWorks) {
  Json stubborn = deviceConfig(kStubborn, "Stubborn", "linux", 640, 480, "1234");
  stubborn["h264"] = true;
  stubborn["h264_always"] = true;
  putDevice(sim(), stubborn);
  // ffmpeg neither where ORVIK_FFMPEG points nor on the search path.
  std::string empty = makeTempDir();
  Agent bare = startAgentFor(sim(), {"ORVIK_FFMPEG=" + empty + "/ffmpeg", "PATH=" + empty});

  uint64_t since = simEventsNext(sim(), kStubborn);
  auto r = bare.post("/sessions", dumpCompact(openBody(kStubborn, "1234")));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string sid = str(bodyJson(r), "sid");
  Json ev = simEvents(sim(), kStubborn, since, 2000);
  bool answered = false;
  for (auto& e : ev["events"])
    if (str(e, "kind") == "plain" && str(e["msg"], "t") == "auth") {
      answered = true;
      EXPECT_EQ(e["msg"]["h264"], false);
    }
  EXPECT_TRUE(answered);
  const std::string want =
      "この端末は H.264 で画面を送ります。復号に ffmpeg が要ります(場所は ORVIK_FFMPEG で指定できます)";
  EXPECT_TRUE(eventually([&] { return str(bodyJson(bare.get("/sessions/" + sid)), "error") == want; }, 5s));
  // Later H.264 messages are ignored: no keyframe requests, no frame, the message unchanged.
  uint64_t after = simEventsNext(sim(), kStubborn);
  type(kStubborn, "more");
  forceFrame(kStubborn);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ctrlMessages(sim(), kStubborn, after, "keyframe", 1, 0ms).empty());
  EXPECT_EQ(bare.get("/sessions/" + sid + "/frame").status, 503);  // never a picture
  EXPECT_EQ(str(bodyJson(bare.get("/sessions/" + sid)), "error"), want);
  EXPECT_TRUE(ffmpegChildren(bare.proc.pid).empty());

  // A JPEG device through the same serve is not affected.
  std::string plain = openSession(bare, kPlain, "1234");
  ASSERT_FALSE(plain.empty());
  auto f = bare.get("/sessions/" + plain + "/frame?timeout_ms=5000");
  ASSERT_EQ(f.status, 200);
  EXPECT_LT(blockDiff(f.body, deviceScreen(kPlain)), kSame);
}

TEST_F(H264, AnFfmpegThatTakesNoInputIsKilledAndTheNextKeyframeStartsAnother) {
  Json large = deviceConfig(kLarge, "Large", "linux", 1920, 1080, "1234");
  large["h264"] = true;
  large["fps"] = 30;
  putDevice(sim(), large);
  // The first "ffmpeg" started never reads its input and never ends by itself; every later one
  // is the real ffmpeg.
  auto which = runProc({"/bin/sh", "-c", "command -v ffmpeg"});
  std::string real = which.out.substr(0, which.out.find('\n'));
  ASSERT_FALSE(real.empty());
  const std::string dir = makeTempDir(), standIn = dir + "/ffmpeg", pidFile = dir + "/stuck.pid";
  std::ofstream(standIn) << "#!/bin/sh\n"
                         << "if mkdir '" << dir << "/started' 2>/dev/null; then\n"
                         << "  echo $$ > '" << pidFile << ".tmp' && mv '" << pidFile << ".tmp' '" << pidFile << "'\n"
                         << "  exec sleep 60\n"
                         << "fi\n"
                         << "exec '" << real << "' \"$@\"\n";
  ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
  Agent a = startAgentFor(sim(), {"ORVIK_FFMPEG=" + standIn, "ORVIK_SEAM_H264_WRITE_MS=1500"});
  const size_t baseFds = steadyDescriptors(a.proc.pid);

  std::string sid = openSession(a, kLarge, "1234");
  ASSERT_FALSE(sid.empty());
  pid_t stuck = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::ifstream in(pidFile);
        return static_cast<bool>(in >> stuck) && stuck > 0;
      },
      10s));
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) ::kill(pid, SIGKILL);  // should the test fail before the agent killed it
    }
  } reap{stuck};
  // The device keeps changing its screen; what it sends fills the pipe of the ffmpeg that does
  // not read, and the session's reading waits there up to the limit. Other requests of the
  // session are answered at once all along, and the stuck child ends up killed and reaped
  // (not even a zombie is left).
  int n = 0;
  bool killed = eventually(
      [&] {
        type(kLarge, n++ % 2 ? "The quick brown fox jumps over the lazy dog 0123456789" : "H.264 ");
        auto r = a.call("GET", "/sessions/" + sid, "", 2000ms);
        EXPECT_EQ(r.status, 200) << r.body;
        return ::kill(stuck, 0) == -1 && errno == ESRCH;
      },
      30s);
  ASSERT_TRUE(killed) << "the ffmpeg that takes no input still runs";
  reap.pid = 0;  // gone: its number may be someone else's by now
  EXPECT_TRUE(zombies(a.proc.pid).empty());

  // The dead decoder is replaced at the next keyframe: frames come from the real ffmpeg.
  auto f = a.get("/sessions/" + sid + "/frame?since_seq=0&timeout_ms=15000");
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_EQ(f.header("X-Frame-Width"), "1920");
  type(kLarge, " again");
  EXPECT_TRUE(eventually(
      [&] {
        auto g = a.get("/sessions/" + sid + "/frame");
        return g.status == 200 && blockDiff(g.body, deviceScreen(kLarge)) < kSame;
      },
      10s));
  EXPECT_EQ(ffmpegChildren(a.proc.pid).size(), 1u);
  EXPECT_EQ(str(bodyJson(a.get("/sessions/" + sid)), "error"), "");

  // Closed: no process, no zombie, no descriptor left behind.
  a.del("/sessions/" + sid);
  EXPECT_TRUE(eventually([&] { return ffmpegChildren(a.proc.pid).empty() && zombies(a.proc.pid).empty(); }, 5s));
  EXPECT_TRUE(eventually([&] { return openDescriptors(a.proc.pid) <= baseFds; }, 5s))
      << openDescriptors(a.proc.pid) << " descriptors, " << baseFds << " before the session";
}
