// Figures for the perception endpoints, measured at the client against the real `serve` and the
// stand-in service with a 1920x1080 device, each beside a peer in the same run:
//  * POST /sessions/{sid}/match with a 48x48 template: client latency, beside the same decode and
//    search done in this process (the work itself) and GET /healthz (the HTTP round trip).
//  * POST /sessions/{sid}/find-text (still false, whole frame, a changed screen each run so that
//    the recognition cache cannot answer): client latency, beside tesseract run alone on the
//    same JPEG; and the parts of one recognition in this process: frame crop/encode, the OCR
//    command, parse and search.
//
//   bench_perception [--runs-match N] [--runs-ocr N]
// Environment: OMP_THREAD_LIMIT=1 is set for tesseract (much faster with jpn+eng on two cores).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/perception.h"
#include "core/child.h"
#include "core/image.h"
#include "core/json.h"
#include "support/process.h"
#include "support/run_loop.h"
#include "vision/gray.h"
#include "vision/search.h"
#include "vision/text_search.h"

using namespace orvik;
using namespace orvik::testutil;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

constexpr const char* kDevice = "555000111";
constexpr const char* kOcr = "tesseract stdin stdout -l jpn+eng --psm 6 tsv";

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

std::vector<std::string> splitWords(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runsMatch = 60, runsOcr = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs-match")) runsMatch = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs-ocr")) runsOcr = std::atoi(argv[i + 1]);
  }
  ::setenv("OMP_THREAD_LIMIT", "1", 1);

  Sim sim = startSim();
  Json dev = Json::object();
  dev["id"] = kDevice, dev["name"] = "Bench 1080p", dev["platform"] = "windows";
  dev["w"] = 1920, dev["h"] = 1080, dev["passcode"] = "1234", dev["iters"] = 1000;
  must(httpRequest(sim.addr, "POST", "/_sim/devices", dumpCompact(dev)), "add device");
  Agent agent = startAgent({"--server", sim.url, "--ocr", kOcr}, {"OMP_THREAD_LIMIT=1"});
  Json open = Json::object();
  open["device"] = kDevice, open["passcode"] = "1234";
  std::string sid = str(must(agent.post("/sessions", dumpCompact(open)), "open"), "sid");
  auto frame = agent.get("/sessions/" + sid + "/frame?timeout_ms=10000");
  if (frame.status != 200) return std::fprintf(stderr, "no frame: %d\n", frame.status), 1;
  std::string jpeg = frame.body;

  // ---- Match endpoint -------------------------------------------------------------------------
  // A 48x48 template cut at the OK button's top-left corner (edges and text inside).
  Json items = must(agent.get("/sessions/" + sid + "/elements"), "elements")["items"];
  int tx = 400, ty = 300;
  for (auto& e : items)
    if (str(e, "name") == "OK") tx = int(integer(e, "x")) + 4, ty = int(integer(e, "y")) + 2;
  Json cap = Json::object();
  cap["x"] = tx, cap["y"] = ty, cap["w"] = 48, cap["h"] = 48;
  must(agent.post("/sessions/" + sid + "/templates/bench48", dumpCompact(cap)), "capture");
  auto tplFile = agent.state + "/templates/bench48.png";
  FILE* f = std::fopen(tplFile.c_str(), "rb");
  std::string png;
  if (f) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) png.append(buf, n);
    std::fclose(f);
  }
  auto tplGray = *vision::DecodeGray(png);

  std::vector<double> endpoint, inproc, health;
  std::string body = "{\"template\":\"bench48\"}";
  int hitX = -1, hitY = -1;
  for (int i = 0; i < 3; ++i) agent.post("/sessions/" + sid + "/match", body);  // warm up
  for (int i = 0; i < runsMatch; ++i) {
    HttpResult r;
    endpoint.push_back(timeMs([&] { r = agent.post("/sessions/" + sid + "/match", body); }));
    if (i == 0) {
      Json j = must(r, "match");
      if (integer(j, "count") > 0) hitX = int(integer(j["matches"][0], "x")), hitY = int(integer(j["matches"][0], "y"));
    }
    inproc.push_back(timeMs([&] {
      auto g = vision::DecodeGray(jpeg);
      auto hits = vision::Find(*g, tplGray, {}, {}, 0, 0.9);
      (void)hits;
    }));
    health.push_back(timeMs([&] { agent.get("/healthz"); }));
  }
  std::printf("## Match endpoint (1920x1080 JPEG frame, 48x48 template, %d runs)\n\n", runsMatch);
  std::printf("| what | p50 ms | p90 ms |\n|---|---|---|\n");
  std::printf("| POST /sessions/{sid}/match, at the client | %.2f | %.2f |\n", pct(endpoint, .5), pct(endpoint, .9));
  std::printf("| the same decode + Find in one process (the work) | %.2f | %.2f |\n", pct(inproc, .5), pct(inproc, .9));
  std::printf("| GET /healthz, at the client (HTTP round trip) | %.2f | %.2f |\n", pct(health, .5), pct(health, .9));
  std::printf("\nbest hit (%d,%d), template cut at (%d,%d); frame %zu bytes\n\n", hitX, hitY, tx, ty, jpeg.size());

  // ---- Text recognition -----------------------------------------------------------------------
  std::vector<double> ftext, alone, crop, cmd, parse;
  std::string ftBody = "{\"text\":\"Cancel\",\"still\":false}";
  api::OCRConfig cfg;
  cfg.Cmd = splitWords(kOcr);
  int hits = -1;
  // Each run types one more letter into the device's text field and reads the frame that shows
  // it: a repeat on an unchanged screen would be answered by the session's recognition cache.
  std::string seq = frame.header("X-Frame-Seq");
  auto change = [&](int i) {
    Json ev = Json::object();
    ev["t"] = "text", ev["s"] = std::string(1, char('a' + i % 26));
    must(httpRequest(sim.addr, "POST", std::string("/_sim/devices/") + kDevice + "/input", dumpCompact(ev)), "type");
    for (;;) {
      auto f = agent.get("/sessions/" + sid + "/frame?timeout_ms=5000&since_seq=" + seq);
      if (f.status == 200) {
        seq = f.header("X-Frame-Seq");
        return f.body;
      }
    }
  };
  for (int i = 0; i < runsOcr; ++i) {
    jpeg = change(i);
    // Interleaved so that the machine's load falls on both alike.
    alone.push_back(timeMs([&] {
      auto r = runOnLoop(runCollect(cfg.Cmd, jpeg, std::chrono::seconds(120)));
      if (!r.ok() || !r->ok()) std::fprintf(stderr, "tesseract failed\n");
    }));
    HttpResult r;
    ftext.push_back(timeMs([&] { r = agent.call("POST", "/sessions/" + sid + "/find-text", ftBody, std::chrono::milliseconds(120000)); }));
    if (i == 0) hits = int(integer(must(r, "find-text"), "count"));
    // The parts, in this process: frame crop/encode (a 1280x720 region; the whole frame is sent
    // as it is, without this step), the command, the table parse and the search.
    std::string cropped;
    crop.push_back(timeMs([&] {
      auto img = decodeImage(jpeg);
      cropped = *encodePNG(orvik::crop(*img, 320, 180, 1600, 900));
    }));
    RunOutput out;
    cmd.push_back(timeMs([&] { out = *runOnLoop(runCollect(cfg.Cmd, jpeg, std::chrono::seconds(120))); }));
    parse.push_back(timeMs([&] {
      auto p = vision::parseTSV(out.out);
      auto m = vision::FindText(p.words, "Cancel", false);
      (void)m;
    }));
  }
  double a50 = pct(alone, .5), f50 = pct(ftext, .5);
  std::printf("## Text recognition (1920x1080 frame, still false, whole frame, %d runs, interleaved)\n\n", runsOcr);
  std::printf("| what | p50 ms | min ms |\n|---|---|---|\n");
  std::printf("| POST /sessions/{sid}/find-text, at the client | %.1f | %.1f |\n", f50, pct(ftext, 0));
  std::printf("| tesseract alone on the same JPEG (same command line) | %.1f | %.1f |\n", a50, pct(alone, 0));
  std::printf("| part: frame crop + PNG encode (1280x720 region only) | %.2f | %.2f |\n", pct(crop, .5), pct(crop, 0));
  std::printf("| part: OCR command through runCollect | %.1f | %.1f |\n", pct(cmd, .5), pct(cmd, 0));
  std::printf("| part: parse TSV + FindText | %.3f | %.3f |\n", pct(parse, .5), pct(parse, 0));
  std::printf("\noverhead beyond tesseract: p50 %+.1f %%, min %+.1f %%; hits for \"Cancel\": %d\n",
              100 * (f50 - a50) / a50, 100 * (pct(ftext, 0) - pct(alone, 0)) / pct(alone, 0), hits);
  agent.del("/sessions/" + sid);
  return 0;
}
