// H.264 decoding through the session's decoder against ffmpeg alone, on the same stream in the
// same run.
//
// The stream: ffmpeg's testsrc2 pattern, 1920x1080 at 30 fps, encoded once with libx264
// (ultrafast, zero latency, an IDR every 2 s, access unit delimiters) and cut into access units.
//
//   ours  - H264Decoder as a session runs it: ffmpeg with the decoder's arguments, asynchronous
//           pipes on the event loop, the delimiter written after each message, the output cut
//           into JPEG images and handed to a callback on the loop.
//   peer  - the same ffmpeg command fed by a plain blocking writer thread and read by a plain
//           blocking reader thread (the least any program can do around ffmpeg).
//
// For each: frames/s flat out (every access unit written as fast as ffmpeg takes them), the
// time from writing the first keyframe to the first image, and per-frame latency at 30 fps
// (access unit handed over -> image out; p50/p99).
//
//   bench_h264 [--seconds 30] [--width 1920] [--height 1080]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/async.h"
#include "support/run_loop.h"
#include "viewer/h264.h"
#include "viewer/session.h"

extern char** environ;

using namespace orvik;
using namespace orvik::viewer;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double fps = 0;
  double firstMs = 0;
  double p50 = 0, p99 = 0;
  size_t images = 0;
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// Image i answers access unit i: throughput from the start to the last image, the first
// image's delay after the first (key) unit, and the per-image latency.
Figures figuresOf(Clock::time_point t0, const std::vector<Clock::time_point>& in,
                  const std::vector<Clock::time_point>& out) {
  Figures fig;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  fig.images = out.size();
  if (out.empty()) return fig;
  fig.fps = out.size() / std::chrono::duration<double>(out.back() - t0).count();
  fig.firstMs = ms(out[0] - in[0]);
  std::vector<double> lat;
  for (size_t i = 0; i < out.size() && i < in.size(); i++) lat.push_back(ms(out[i] - in[i]));
  fig.p50 = pct(lat, 0.5);
  fig.p99 = pct(lat, 0.99);
  return fig;
}

// Cuts an Annex B stream into access units at its delimiters (each unit keeps its own).
std::vector<std::string> accessUnits(const std::string& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); i++)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1F) == 9) starts.push_back(i);
  std::vector<std::string> out;
  for (size_t k = 0; k < starts.size(); k++) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    out.push_back(s.substr(starts[k], end - starts[k]));
  }
  return out;
}

bool isKey(const std::string& au) {
  for (size_t i = 0; i + 4 < au.size(); i++)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1F) == 5) return true;
  return false;
}

// ---- ours ------------------------------------------------------------------------------------

Figures runOurs(const std::vector<std::string>& aus, bool paced) {
  std::vector<Clock::time_point> in(aus.size()), out;
  out.reserve(aus.size());
  auto d = H264Decoder::start(ffmpegPath(), [&](std::string) { out.push_back(Clock::now()); });
  if (!d) {
    fprintf(stderr, "decoder: %s\n", d.err.text().c_str());
    return {};
  }
  auto dec = *d;
  auto t0 = Clock::now();
  testutil::runOnLoop([&]() -> task<void> {
    for (size_t i = 0; i < aus.size(); i++) {
      if (paced) {
        auto at = t0 + std::chrono::microseconds(i * 1000000 / 30);
        if (at > Clock::now()) co_await sleepFor(at - Clock::now());
      }
      in[i] = Clock::now();
      co_await dec->Write(aus[i]);
    }
    // Every picture has its delimiter behind it: all come out without closing the input.
    auto limit = Clock::now() + std::chrono::seconds(20);
    while (out.size() < aus.size() && Clock::now() < limit) co_await sleepFor(std::chrono::milliseconds(2));
  }());
  testutil::runOnLoop(dec->Close());
  return figuresOf(t0, in, out);
}

// ---- the peer: ffmpeg alone ------------------------------------------------------------------

Figures runPeer(const std::vector<std::string>& aus, bool paced) {
  int inp[2], outp[2];
  if (pipe2(inp, O_CLOEXEC) || pipe2(outp, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  std::vector<std::string> args{ffmpegPath()};
  for (auto& a : ffmpegArgs()) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return {};
  posix_spawn_file_actions_destroy(&fa);
  close(inp[0]);
  close(outp[1]);

  std::vector<Clock::time_point> in(aus.size()), out;
  out.reserve(aus.size());
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (size_t i = 0; i < aus.size(); i++) {
      if (paced) std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1000000 / 30));
      in[i] = Clock::now();
      // The same bytes as the session writes: the unit, then the delimiter.
      for (std::string_view b : {withoutLeadingDelimiter(aus[i]), kAccessUnitDelimiter}) {
        while (!b.empty()) {
          ssize_t n = write(inp[1], b.data(), b.size());
          if (n <= 0) return;
          b.remove_prefix(static_cast<size_t>(n));
        }
      }
    }
  });
  JpegCutter cut;
  std::string buf(65536, '\0');
  while (out.size() < aus.size()) {
    ssize_t n = read(outp[0], buf.data(), buf.size());
    if (n <= 0) break;
    cut.feed(std::string_view(buf.data(), n), [&](std::string) { out.push_back(Clock::now()); });
  }
  writer.join();
  close(inp[1]);
  close(outp[0]);
  int st;
  waitpid(pid, &st, 0);
  return figuresOf(t0, in, out);
}

// Runs a program to its end; its exit status (-1 when it could not start).
int runWait(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30, w = 1920, h = 1080;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--seconds") seconds = atoi(argv[i + 1]);
    else if (k == "--width") w = atoi(argv[i + 1]);
    else if (k == "--height") h = atoi(argv[i + 1]);
  }
  if (ffmpegPath().empty()) {
    fprintf(stderr, "bench_h264: no ffmpeg\n");
    return 1;
  }
  char tmpl[] = "/tmp/bench_h264.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string file = dir + "/stream.h264";
  char size[32];
  snprintf(size, sizeof size, "%dx%d", w, h);
  int enc = runWait({ffmpegPath(), "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                std::string("testsrc2=size=") + size + ":rate=30", "-t", std::to_string(seconds),
                                "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0",
                                "-g", "60", "-pix_fmt", "yuv420p", "-x264-params", "aud=1", "-f", "h264", "-y", file});
  if (enc != 0) {
    fprintf(stderr, "encoding the stream failed (ffmpeg exit %d)\n", enc);
    return 1;
  }
  std::ifstream f(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  unlink(file.c_str());
  rmdir(dir.c_str());
  auto aus = accessUnits(all);
  size_t keys = std::count_if(aus.begin(), aus.end(), isKey);
  printf("stream: %s, %d s at 30 fps, %zu access units (%zu keyframes), %.1f MB\n", size, seconds, aus.size(), keys,
         all.size() / 1e6);
  if (aus.empty() || !isKey(aus[0])) {
    fprintf(stderr, "the stream does not start with a keyframe\n");
    return 1;
  }

  printf("\n%-28s %10s %10s %9s %9s %9s %8s\n", "", "frames/s", "first ms", "p50 ms", "p99 ms", "images", "");
  for (bool paced : {false, true}) {
    // Alternate the two so that neither always runs on a warmer machine.
    Figures peer = runPeer(aus, paced);
    Figures ours = runOurs(aus, paced);
    const char* mode = paced ? "paced 30 fps" : "flat out";
    printf("%-28s %10.1f %10.1f %9.1f %9.1f %9zu\n", (std::string("ffmpeg alone, ") + mode).c_str(), peer.fps,
           peer.firstMs, peer.p50, peer.p99, peer.images);
    printf("%-28s %10.1f %10.1f %9.1f %9.1f %9zu\n", (std::string("session decoder, ") + mode).c_str(), ours.fps,
           ours.firstMs, ours.p50, ours.p99, ours.images);
    if (paced)
      printf("  p50 ratio %.2f (target <= 1.25), p99 %.1f ms (target < 50), first image %.1f ms (target < 100)\n",
             peer.p50 > 0 ? ours.p50 / peer.p50 : 0, ours.p99, ours.firstMs);
    else
      printf("  throughput %.0f %% of ffmpeg alone (target >= 90 %%)\n", peer.fps > 0 ? 100 * ours.fps / peer.fps : 0);
  }
  return 0;
}
