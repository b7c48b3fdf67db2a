// A 1920x1080 frame in the size a model sees it: GET /sessions/{sid}/frame?max_w=1280&max_h=720
// against the real `serve` and the stand-in service, beside the same work done alone in this
// process on the same JPEG (TurboJPEG decode, area resize, encode at quality 80), in one run.
//
//   bench_scaled [ROUNDS]      (default 60; starts its own orvik-remote-sim and serve)
//
// Each round the device sends a fresh frame (same picture, new sequence number), which is
// fetched unscaled first (the JPEG the in-process work uses); then, timed at the client:
//   route, first poller   the scaled answer for the new frame: one decode + resize + encode in
//                         serve's worker pool, plus the HTTP round trip;
//   route, second poller  the same request again: the kept image, no work;
//   alone                 decode + resize + encode here, on this thread.
// The route and the work alone take turns in alternating order, so load falls on both alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/json.h"
#include "support/process.h"

using namespace orvik;
using namespace orvik::testutil;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double timeMs(F f) {
  auto t0 = Clock::now();
  f();
  return ms(Clock::now() - t0);
}

Json must(const HttpResult& r, const char* what) {
  if (r.status != 200) {
    std::fprintf(stderr, "%s: %d %s\n", what, r.status, r.body.c_str());
    std::exit(1);
  }
  return Json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
}

struct Stats {
  double p50, p90, p99, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.9), at(0.99), v.back()};
}

uint32_t seqOf(const HttpResult& r) { return uint32_t(std::stoul("0" + r.header("X-Frame-Seq"))); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  Sim sim = startSim();
  Agent agent = startAgent({"--server", sim.url});
  const std::string dev = "880000002";
  Json cfg = {{"id", dev}, {"name", "Bench 1080p"}, {"platform", "windows"}, {"w", 1920}, {"h", 1080},
              {"passcode", "1234"}, {"iters", 1000}};
  must(httpRequest(sim.addr, "POST", "/_sim/devices", cfg.dump()), "add device");
  std::string sid = str(must(agent.post("/sessions", R"({"device":")" + dev + R"(","passcode":"1234"})"), "open"), "sid");
  const std::string frame = "/sessions/" + sid + "/frame";
  const std::string scaled = frame + "?max_w=1280&max_h=720";
  auto first = agent.get(frame + "?timeout_ms=10000");
  if (first.status != 200) return std::fprintf(stderr, "no frame: %d\n", first.status), 1;
  uint32_t seq = seqOf(first);

  std::vector<double> route, second, alone, decode, resize, encode;
  size_t scaledBytes = 0, srcBytes = 0;
  for (int i = -3; i < rounds; ++i) {  // three rounds of warm-up
    must(httpRequest(sim.addr, "POST", "/_sim/devices/" + dev + "/frame"), "force frame");
    auto f = agent.get(frame + "?since_seq=" + std::to_string(seq) + "&timeout_ms=10000");
    if (f.status != 200) return std::fprintf(stderr, "no new frame: %d\n", f.status), 1;
    seq = seqOf(f);
    const std::string jpeg = f.body;
    srcBytes = jpeg.size();

    double tRoute = 0, tSecond = 0, tAlone = 0, tDec = 0, tRes = 0, tEnc = 0;
    auto viaRoute = [&] {
      HttpResult a, b;
      tRoute = timeMs([&] { a = agent.get(scaled); });
      tSecond = timeMs([&] { b = agent.get(scaled); });
      if (a.status != 200 || seqOf(a) != seq || a.header("X-Frame-Width") != "1280" || b.body != a.body) {
        std::fprintf(stderr, "unexpected answer: %d seq %u (want %u) w %s\n", a.status, seqOf(a), seq,
                     a.header("X-Frame-Width").c_str());
        std::exit(1);
      }
      scaledBytes = a.body.size();
    };
    auto byItself = [&] {
      auto t0 = Clock::now();
      auto img = decodeImage(jpeg);
      auto t1 = Clock::now();
      Image small = resizeArea(*img, 1280, 720);
      auto t2 = Clock::now();
      auto out = encodeJPEG(small, 80);
      auto t3 = Clock::now();
      if (!out) std::exit(1);
      tAlone = ms(t3 - t0), tDec = ms(t1 - t0), tRes = ms(t2 - t1), tEnc = ms(t3 - t2);
    };
    if (i % 2) viaRoute(), byItself();
    else byItself(), viaRoute();
    if (i < 0) continue;
    route.push_back(tRoute), second.push_back(tSecond), alone.push_back(tAlone);
    decode.push_back(tDec), resize.push_back(tRes), encode.push_back(tEnc);
  }
  agent.del("/sessions/" + sid);

  Stats r = stats(route), s = stats(second), a = stats(alone);
  std::printf("## Scaled frame, 1920x1080 -> 1280x720, quality 80 (%d rounds, interleaved)\n\n", rounds);
  std::printf("frame %zu bytes, scaled answer %zu bytes\n\n", srcBytes, scaledBytes);
  std::printf("| what | p50 ms | p90 ms | p99 ms | max ms |\n|---|---:|---:|---:|---:|\n");
  std::printf("| GET frame?max_w=1280&max_h=720, first poller, at the client | %.2f | %.2f | %.2f | %.2f |\n", r.p50, r.p90, r.p99, r.max);
  std::printf("| decode + resize + encode alone, in one process | %.2f | %.2f | %.2f | %.2f |\n", a.p50, a.p90, a.p99, a.max);
  std::printf("| part: TurboJPEG decode 1920x1080 | %.2f | %.2f | %.2f | %.2f |\n", stats(decode).p50, stats(decode).p90, stats(decode).p99, stats(decode).max);
  std::printf("| part: area resize to 1280x720 | %.2f | %.2f | %.2f | %.2f |\n", stats(resize).p50, stats(resize).p90, stats(resize).p99, stats(resize).max);
  std::printf("| part: encode 1280x720 at 80 | %.2f | %.2f | %.2f | %.2f |\n", stats(encode).p50, stats(encode).p90, stats(encode).p99, stats(encode).max);
  std::printf("| same request again, second poller of the seq, at the client | %.2f | %.2f | %.2f | %.2f |\n", s.p50, s.p90, s.p99, s.max);
  std::printf("\nroute / alone at p50: %.2fx (target <= 1.3x: %s); second poller p50 %.3f ms (target < 1 ms: %s)\n",
              r.p50 / a.p50, r.p50 <= 1.3 * a.p50 ? "met" : "not met", s.p50, s.p50 < 1 ? "met" : "not met");
  return 0;
}
