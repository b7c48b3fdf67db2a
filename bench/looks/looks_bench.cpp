// Looks without waiting, against the real `serve` and the stand-in service, side by side in one
// run:
//   * a computer-use screenshot on a still screen (POST /computer, a 640x400 picture of the
//     1280x800 screen) beside the scaled frame route for the same picture
//     (GET /frame?max_w=640&max_h=400): a look answers from the latest frame, without a settle;
//   * read_text through the built-in engine (POST /text on a region of its own each time, so
//     that the recognition cache answers none) right after another one (warm) and after the
//     pool's idle time has passed with a session open (idle; the idle time is shortened to 3 s
//     through its test seam, the wait is 5 s).
//
//   bench_looks [ROUNDS]      (default 30)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/process.h"

using namespace orvik;
using namespace orvik::testutil;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

HttpResult must(const HttpResult& r, const char* what) {
  if (r.status != 200) {
    std::fprintf(stderr, "%s: %d %s\n", what, r.status, r.body.substr(0, 300).c_str());
    std::exit(1);
  }
  return r;
}

double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  Sim sim = startSim();
  Agent agent = startAgent({"--server", sim.url, "--ocr", "builtin:eng"}, {"ORVIK_SEAM_OCR_WORKER_IDLE_MS=3000"});
  const std::string dev = "880000002";
  Json cfg = {{"id", dev}, {"name", "Bench"}, {"platform", "windows"}, {"w", 1280}, {"h", 800},
              {"passcode", "1234"}, {"iters", 1000}};
  must(httpRequest(sim.addr, "POST", "/_sim/devices", cfg.dump()), "add device");
  Json open = Json::parse(must(agent.post("/sessions", R"({"device":")" + dev + R"(","passcode":"1234"})"), "open").body);
  std::string base = "/sessions/" + open["sid"].get<std::string>();
  must(agent.get(base + "/frame?timeout_ms=8000"), "first frame");

  auto timed = [](auto&& f) {
    auto t0 = Clock::now();
    f();
    return ms(Clock::now() - t0);
  };
  const std::string look = R"({"action":"screenshot","screen":{"width":640,"height":400}})";
  std::vector<double> computer, frame;
  double waited = 0;
  for (int i = 0; i < rounds + 3; ++i) {
    HttpResult answer;
    double c = timed([&] { answer = must(agent.call("POST", base + "/computer", look), "computer"); });
    waited = std::max(waited, double(Json::parse(answer.body)["waited_ms"].get<int64_t>()));  // not timed
    double f = timed([&] { must(agent.get(base + "/frame?max_w=640&max_h=400"), "frame"); });
    if (i >= 3) computer.push_back(c), frame.push_back(f);  // the first rounds warm up
  }

  int region = 0;
  auto read = [&] {
    // A region of its own: the same picture is never recognised twice.
    int x = 40 + (region++ % 200);
    Json body = {{"x", x}, {"y", 100}, {"w", 600}, {"h", 300}};
    return timed([&] { must(agent.post(base + "/text", body.dump()), "text"); });
  };
  read();
  std::vector<double> warm, idle;
  int idleRounds = std::max(3, rounds / 5);
  for (int i = 0; i < rounds; ++i) warm.push_back(read());
  for (int i = 0; i < idleRounds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    idle.push_back(read());
  }

  std::printf("| look, %d rounds | p50 ms |\n| --- | --- |\n", rounds);
  std::printf("| POST /computer screenshot, 640x400 (largest waited_ms %.0f) | %.3f |\n", waited, p50(computer));
  std::printf("| GET /frame?max_w=640&max_h=400 | %.3f |\n", p50(frame));
  std::printf("| ratio computer / frame | %.2f |\n", p50(computer) / p50(frame));
  std::printf("| read_text 600x300, warm (%d rounds) | %.1f |\n", rounds, p50(warm));
  std::printf("| read_text 600x300, after the idle time, session open (%d rounds) | %.1f |\n", idleRounds, p50(idle));
  std::printf("| ratio idle / warm | %.2f |\n", p50(idle) / p50(warm));
  agent.del(base);
  return 0;
}
