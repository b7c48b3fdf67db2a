// Text recognition with the built-in engine against the tesseract command, side by side in one
// run, on a 1280x800 stand-in desktop (Japanese and English models, page segmentation as one
// block, one thread per process):
//  * find-text over the whole screen through `serve --ocr builtin` (the screen changes before
//    every run, so the recognition cache cannot answer), beside the tesseract command alone on
//    the same JPEG, and beside one worker reading it in one pass and two workers reading it in
//    two bands (pools in this process, no cache);
//  * find-text on a 400x44 region of a changed screen;
//  * find-text repeated on an unchanged screen (the recognition cache answers).
//
//   bench_ocr [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/child.h"
#include "core/json.h"
#include "ocr/pool.h"
#include "support/process.h"
#include "support/run_loop.h"

using namespace orvik;
using namespace orvik::testutil;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

constexpr const char* kDevice = "555000222";

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

template <class F>
double timeMs(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return Ms(std::chrono::steady_clock::now() - t0).count();
}

Json must(const HttpResult& r, const char* what) {
  if (r.status != 200) {
    std::fprintf(stderr, "%s: %d %s\n", what, r.status, r.body.c_str());
    std::exit(1);
  }
  return parseJson(r.body).value_or(Json());
}

std::string frameSeq(const HttpResult& r) { return r.header("X-Frame-Seq"); }

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  for (int i = 1; i + 1 < argc; i += 2)
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  ::setenv("OMP_THREAD_LIMIT", "1", 1);

  Sim sim = startSim();
  Json dev = Json::object();
  dev["id"] = kDevice, dev["name"] = "Bench desk", dev["platform"] = "windows";
  dev["w"] = 1280, dev["h"] = 800, dev["passcode"] = "1234", dev["iters"] = 1000;
  must(httpRequest(sim.addr, "POST", "/_sim/devices", dumpCompact(dev)), "add device");
  Agent agent = startAgent({"--server", sim.url, "--ocr", "builtin:jpn+eng"});
  Json open = Json::object();
  open["device"] = kDevice, open["passcode"] = "1234";
  std::string sid = str(must(agent.post("/sessions", dumpCompact(open)), "open"), "sid");
  auto first = agent.get("/sessions/" + sid + "/frame?timeout_ms=10000");
  if (first.status != 200) return std::fprintf(stderr, "no frame: %d\n", first.status), 1;
  std::string seq = frameSeq(first);

  // The Name field: typing into it changes the screen, and a region over it.
  Json items = must(agent.get("/sessions/" + sid + "/elements"), "elements")["items"];
  int fx = 267, fy = 148;
  for (auto& e : items)
    if (str(e, "role") == "edit") fx = int(integer(e, "x")), fy = int(integer(e, "y"));
  Json region = Json::object();
  region["text"] = "Cancel", region["still"] = false;
  region["x"] = fx, region["y"] = fy + 2, region["w"] = 400, region["h"] = 44;
  const std::string regionBody = dumpCompact(region);
  const std::string wholeBody = "{\"text\":\"Cancel\",\"still\":false}";

  // Types one more letter and waits for the frame that shows it.
  auto change = [&](int i) -> std::string {
    Json ev = Json::object();
    ev["t"] = "text", ev["s"] = std::string(1, char('a' + i % 26));
    must(httpRequest(sim.addr, "POST", std::string("/_sim/devices/") + kDevice + "/input", dumpCompact(ev)), "type");
    for (;;) {
      auto f = agent.get("/sessions/" + sid + "/frame?timeout_ms=5000&since_seq=" + seq);
      if (f.status == 200) {
        seq = frameSeq(f);
        return f.body;
      }
    }
  };
  auto find = [&](const std::string& body) {
    HttpResult r;
    double ms = timeMs(
        [&] { r = agent.call("POST", "/sessions/" + sid + "/find-text", body, std::chrono::milliseconds(120000)); });
    must(r, "find-text");
    return ms;
  };

  const std::vector<std::string> cmd = {"tesseract", "stdin", "stdout", "-l", "jpn+eng", "--psm", "6", "tsv"};
  auto onePass = ocr::Pool::make({binPath("orvik-remote-agent"), "jpn+eng", 1});
  auto twoBands = ocr::Pool::make({binPath("orvik-remote-agent"), "jpn+eng", 2});
  auto recognise = [&](ocr::Pool& pool, const std::string& jpeg) {
    auto r = runOnLoop(pool.recognise(jpeg, deadlineAfter(std::chrono::seconds(120))));
    if (!r) std::fprintf(stderr, "in process: %s\n", r.err.msg.c_str());
  };

  // Warm-up: the workers start and load their models; the in-process worker too.
  std::string jpeg = change(0);
  find(wholeBody);
  recognise(*onePass, jpeg);
  recognise(*twoBands, jpeg);

  std::vector<double> whole, alone, single, banded, part, repeat;
  for (int i = 1; i <= runs; ++i) {
    jpeg = change(i);
    // Interleaved, so that the machine's load falls on all alike.
    alone.push_back(timeMs([&] {
      auto r = runOnLoop(runCollect(cmd, jpeg, std::chrono::seconds(120)));
      if (!r.ok() || !r->ok()) std::fprintf(stderr, "tesseract failed\n");
    }));
    whole.push_back(find(wholeBody));
    single.push_back(timeMs([&] { recognise(*onePass, jpeg); }));
    banded.push_back(timeMs([&] { recognise(*twoBands, jpeg); }));
    part.push_back(find(regionBody));
    repeat.push_back(find(wholeBody));
  }
  runOnLoop(onePass->shutdown());
  runOnLoop(twoBands->shutdown());

  std::printf("## Built-in text recognition (1280x800 desktop, jpn+eng, one block, %d runs, interleaved)\n\n", runs);
  std::printf("| what | p50 ms | p90 ms | min ms |\n|---|---|---|---|\n");
  auto row = [](const char* what, const std::vector<double>& v) {
    std::printf("| %s | %.1f | %.1f | %.1f |\n", what, pct(v, .5), pct(v, .9), pct(v, 0));
  };
  row("find-text, whole screen, builtin (changed screen), at the client", whole);
  row("tesseract command alone on the same JPEG (OMP_THREAD_LIMIT=1)", alone);
  row("one worker, one pass over the same JPEG (in this process)", single);
  row("two workers, two bands of the same JPEG (in this process)", banded);
  row("find-text, 400x44 region of a changed screen, builtin", part);
  row("find-text, whole screen again, unchanged (cache)", repeat);
  std::printf(
      "\nwhole screen builtin / command: p50 %.2f (target <= 0.5); region p50 %.1f ms (target < 80); "
      "repeat p50 %.2f ms (target < 5)\n",
      pct(whole, .5) / pct(alone, .5), pct(part, .5), pct(repeat, .5));
  agent.del("/sessions/" + sid);
  return 0;
}
