// Act round trip against the stand-in device: POST /sessions/{sid}/act with one click by
// element name and a 200 ms quiet period. The program's own overhead is the client-side time
// minus the fixed parts (the click's 30 + 40 ms pauses and the 200 ms quiet period).
//
//   bench_actions [ROUNDS]      (default 100; starts its own orvik-remote-sim and serve)
//
// Rows, side by side in one run:
//   act, inert label   the click lands on a label that does not redraw: pure program overhead
//                      (element list over the relay, the inputs, the settle wait, HTTP).
//   3 calls, inert     the same work as an agent without act does it: GET elements, POST input
//                      at the element's centre, POST wait with settle_ms 200.
//   act, OK button     the button redraws (pressed, released, new label): the overhead then
//                      also holds the device's redraw and frame delivery (10 frames/s).
//   computer           a computer-use left_click at the label's centre in a half-size picture:
//                      coordinate mapping, the inputs, the settle wait, stage timings, HTTP.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/process.h"

using namespace orvik;
using namespace orvik::testutil;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kFixedMs = 30 + 40 + 200;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Json must(const HttpResult& r, const char* what) {
  if (r.status != 200) {
    std::fprintf(stderr, "%s: %d %s\n", what, r.status, r.body.c_str());
    std::exit(1);
  }
  return Json::parse(r.body);
}

struct Stats {
  double p50, p99, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  Sim sim = startSim();
  Agent agent = startAgent({"--server", sim.url});
  const std::string dev = "880000001";
  Json cfg = {{"id", dev}, {"name", "Bench"}, {"platform", "windows"}, {"w", 1280}, {"h", 800},
              {"passcode", "1234"}, {"iters", 1000}};
  must(httpRequest(sim.addr, "POST", "/_sim/devices", cfg.dump()), "add device");
  Json open = must(agent.post("/sessions", R"({"device":")" + dev + R"(","passcode":"1234"})"), "open");
  std::string sid = open["sid"].get<std::string>();
  std::string base = "/sessions/" + sid;
  if (auto f = agent.get(base + "/frame?timeout_ms=8000"); f.status != 200) {  // a JPEG, not JSON
    std::fprintf(stderr, "first frame: %d %s\n", f.status, f.body.c_str());
    return 1;
  }

  const std::string inert = R"({"inputs":[{"type":"click","text":"Name:","exact":true}],"settle_ms":200})";
  const std::string button = R"({"inputs":[{"type":"click","text":"OK","exact":true}],"settle_ms":200})";
  auto act = [&](const std::string& body) {
    auto t0 = Clock::now();
    Json a = must(agent.call("POST", base + "/act", body), "act");
    double total = ms(Clock::now() - t0);
    if (a["settled"] != true) std::fprintf(stderr, "not settled: %s\n", a.dump().c_str());
    return total - kFixedMs;
  };
  auto threeCalls = [&] {
    auto t0 = Clock::now();
    Json els = must(agent.get(base + "/elements"), "elements");
    int x = 0, y = 0;
    for (auto& e : els["items"])
      if (e["name"] == "Name:") x = e["x"].get<int>() + e["w"].get<int>() / 2, y = e["y"].get<int>() + e["h"].get<int>() / 2;
    must(agent.post(base + "/input", Json{{"type", "click"}, {"x", x}, {"y", y}}.dump()), "input");
    must(agent.post(base + "/wait", R"({"settle_ms":200})"), "wait");
    return ms(Clock::now() - t0) - kFixedMs;
  };

  // The same click as a model sends it: a computer-use left_click at the label's centre, in a
  // half-size picture of the screen.
  std::string click;
  {
    Json els = must(agent.get(base + "/elements"), "elements");
    for (auto& e : els["items"])
      if (e["name"] == "Name:") {
        int x = e["x"].get<int>() + e["w"].get<int>() / 2, y = e["y"].get<int>() + e["h"].get<int>() / 2;
        click = Json{{"action", "left_click"}, {"coordinate", {x / 2, y / 2}}, {"settle_ms", 200},
                     {"screen", {{"width", 640}, {"height", 400}}}}.dump();
      }
  }
  auto computer = [&] {
    auto t0 = Clock::now();
    Json a = must(agent.call("POST", base + "/computer", click), "computer");
    double total = ms(Clock::now() - t0);
    if (a["settled"] != true) std::fprintf(stderr, "not settled: %s\n", a.dump().c_str());
    return total - kFixedMs;
  };

  for (int i = 0; i < 5; ++i) act(inert), threeCalls(), act(button), computer();  // warm-up
  std::vector<double> a, b, c, d;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(act(inert));
    b.push_back(threeCalls());
    c.push_back(act(button));
    d.push_back(computer());
  }
  std::printf("| round trip (overhead = total - 30 - 40 - 200 ms), %d rounds | p50 ms | p99 ms | max ms |\n", rounds);
  std::printf("| --- | --- | --- | --- |\n");
  for (auto [name, v] : {std::pair{"act, click by name on an inert label", &a},
                         std::pair{"3 calls (elements, input, wait), same click", &b},
                         std::pair{"act, click by name on the OK button (device redraws)", &c},
                         std::pair{"computer, left_click at the label (half-size screen)", &d}}) {
    Stats s = stats(*v);
    std::printf("| %s | %.1f | %.1f | %.1f |\n", name, s.p50, s.p99, s.max);
  }
  agent.del(base);
  return 0;
}
