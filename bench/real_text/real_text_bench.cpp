// How many of the visible control names of real GTK applications the built-in engine reads,
// at native size (what the OCR command sees) and prepared (ocr/prepare.h): the screenshots of
// tests/data/desktop with their controls' names and boxes (names.json). A name counts when the
// first hit of the text layer's name search lies inside the control's box.
//
// Then the cost of reading a whole screen again after one line changed, through the pool of
// worker processes: a full recognition, every band read, and only the changed bands read.
//
//   bench_real_text [--langs jpn+eng] [--misses] [--words] [DIR]   (DIR: tests/data/desktop)
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/json.h"
#include "ocr/protocol.h"
#include "ocr/reuse.h"
#include "support/run_loop.h"
#include "ocr/worker.h"
#include "vision/text_search.h"

using namespace orvik;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::pair<bool, std::string> native(tesseract::TessBaseAPI& api, Pix* pix) {
  api.SetVariable("thresholding_method", "0");
  api.SetImage(pix);
  std::pair<bool, std::string> out{false, ""};
  if (api.Recognize(nullptr) >= 0) {
    char* tsv = api.GetTSVText(0);
    if (tsv) out = {true, std::string(ocr::kTableHeader) + tsv};
    delete[] tsv;
  }
  api.Clear();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string langs = "jpn+eng", dir = "tests/data/desktop";  // run from the source tree
  bool misses = false, dump = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--langs" && i + 1 < argc) langs = argv[++i];
    else if (a == "--misses") misses = true;
    else if (a == "--words") dump = true;
    else dir = a;
  }
  auto truth = Json::parse(slurp(dir + "/names.json"), nullptr, false);
  if (!truth.is_object()) {
    std::fprintf(stderr, "no names.json in %s\n", dir.c_str());
    return 2;
  }
  tesseract::TessBaseAPI api;
  if (api.Init(nullptr, langs.c_str(), tesseract::OEM_DEFAULT) != 0) return 1;
  api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
  api.SetVariable("debug_file", "/dev/null");
  setMsgSeverity(L_SEVERITY_NONE);

  // The third reading is a session's: the screen cut into bands read side by side by the
  // pool's workers (ocr/reuse.h), each band prepared on its own.
  auto pool = ocr::Pool::make({std::string(ORVIK_BIN_DIR) + "/orvik-remote-agent", langs, 0});
  auto deadline = [] { return Clock::now() + std::chrono::seconds(120); };
  int totals[3] = {0, 0, 0}, all = 0;
  double secs[3] = {0, 0, 0};
  std::printf("%-26s %12s %8s %12s %8s %12s %8s\n", "screen", "native", "s", "prepared", "s", "banded", "s");
  for (auto it = truth.begin(); it != truth.end(); ++it) {
    Pix* pix = pixRead((dir + "/" + it.key()).c_str());
    if (!pix) return 1;
    int hits[3] = {0, 0, 0};
    double took[3] = {0, 0, 0};
    std::string missed[3];
    const std::string bytes = slurp(dir + "/" + it.key());
    for (int mode = 0; mode < 3; ++mode) {
      auto t0 = std::chrono::steady_clock::now();
      std::vector<vision::Word> words;
      if (mode < 2) {
        auto got = mode == 0 ? native(api, pix) : ocr::readWords(api, pix);
        words = vision::parseTSV(got.second).words;
      } else {
        ocr::BandMemory fresh;
        auto got = testutil::runOnLoop(ocr::recogniseReusing(pool, bytes, deadline(), nullptr, nullptr, fresh));
        if (got) words = got->words;
      }
      took[mode] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (dump)
        for (auto& w : words) std::printf("  %s %d: %s %d,%d %dx%d %.0f\n", it.key().c_str(), mode, w.Text.c_str(), w.X, w.Y, w.W, w.H, w.Conf);
      for (auto& e : it.value()) {
        std::string name = e[0];
        int x = e[1], y = e[2], w = e[3], h = e[4];
        auto found = vision::FindName(words, name, false);
        bool in = !found.empty() && found[0].CX >= x && found[0].CX < x + w && found[0].CY >= y && found[0].CY < y + h;
        if (in) ++hits[mode];
        else missed[mode] += " \"" + name + "\"";
      }
      totals[mode] += hits[mode];
      secs[mode] += took[mode];
    }
    const int n = int(it.value().size());
    all += n;
    std::printf("%-26s %6d/%-5d %8.2f %6d/%-5d %8.2f %6d/%-5d %8.2f\n", it.key().c_str(), hits[0], n, took[0], hits[1],
                n, took[1], hits[2], n, took[2]);
    if (misses)
      std::printf("  missed native:%s\n  missed prepared:%s\n  missed banded:%s\n", missed[0].c_str(),
                  missed[1].c_str(), missed[2].c_str());
    pixDestroy(&pix);
  }
  std::printf("%-26s %6d/%-5d %8.2f %6d/%-5d %8.2f %6d/%-5d %8.2f\n", "all", totals[0], all, secs[0], totals[1], all,
              secs[1], totals[2], all, secs[2]);
  std::printf("native %.0f %%, prepared %.0f %%, banded %.0f %%\n", 100.0 * totals[0] / all, 100.0 * totals[1] / all,
              100.0 * totals[2] / all);

  // One line typed into the screen: a menu row copied into the editor's empty page.
  const std::string before = slurp(dir + "/mousepad_file_menu.png");
  auto img = decodeImage(before);
  if (!img) return 1;
  Image changed = *img;
  for (int y = 0; y < 22; ++y)
    std::copy(img->row(370 + y) + 320 * img->channels, img->row(370 + y) + 620 * img->channels,
              changed.row(600 + y) + 640 * changed.channels);
  const std::string after = *encodePNG(changed);
  auto timed = [&](auto&& f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  (void)testutil::runOnLoop(pool->recognise(before, deadline()));  // workers started
  constexpr int kRuns = 3;
  double whole = 0, banded = 0, reused = 0;
  for (int i = 0; i < kRuns; ++i) {
    whole += timed([&] { (void)testutil::runOnLoop(pool->recognise(after, deadline())); });
    ocr::BandMemory fresh;
    banded += timed([&] { (void)testutil::runOnLoop(ocr::recogniseReusing(pool, after, deadline(), nullptr, nullptr, fresh)); });
    ocr::BandMemory session;
    (void)testutil::runOnLoop(ocr::recogniseReusing(pool, before, deadline(), nullptr, nullptr, session));
    reused += timed([&] { (void)testutil::runOnLoop(ocr::recogniseReusing(pool, after, deadline(), nullptr, nullptr, session)); });
  }
  std::printf("\nread_text after a one-line change (1280x800, %zu workers, mean of %d):\n", pool->size(), kRuns);
  std::printf("  full recognition     %6.3f s\n  every band read      %6.3f s\n  changed bands only   %6.3f s  (%.2fx the full recognition)\n",
              whole / kRuns, banded / kRuns, reused / kRuns, reused / whole);
  testutil::runOnLoop(pool->shutdown());
  return 0;
}
