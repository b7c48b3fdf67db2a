// The built-in recognition engine's framing from both sides, without an engine.
//  * The worker's side (first byte even): the rest is what the worker reads on its input, a
//    stream of requests (header, then the image), handled as the worker handles each before
//    recognition starts: the image decoded, made opaque and cut to the requested band.
//  * The pool's side (first byte odd): the rest is what the pool reads back from a worker, fed
//    in pieces whose sizes the second byte picks; the first answer is the worker's "ready", the
//    ones after it are word tables of the bands of a tall image, put together as the pool puts
//    them together.
//
// Run with ORVIK_FUZZ_WRITE_SEEDS=<dir> to write the seed corpus, made by the protocol's own
// writer, into <dir> and exit.
#include <leptonica/allheaders.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/image.h"
#include "ocr/bands.h"
#include "ocr/protocol.h"
#include "ocr/worker.h"
#include "vision/text_search.h"

using namespace orvik;
using namespace orvik::ocr;

namespace {

// Pictures larger than this are left out: their cost is the decoder's, not the framing's.
constexpr int64_t kMaxPixels = 1 << 16;

// A tall grey picture with rows of "text" (short dark runs) between quiet gaps, and how it is
// cut for 2..kMaxBands workers.
constexpr int kTallW = 64, kTallH = kBandRows * kMaxBands;
const std::vector<Band>& plan(size_t parts) {
  static const std::vector<std::vector<Band>> plans = [] {
    Image img;
    img.w = kTallW, img.h = kTallH, img.channels = 1;
    img.pix.assign(size_t(img.w) * img.h, 230);
    for (int y = 0; y < img.h; ++y)
      if (y % 40 < 14)
        for (int x = 0; x < img.w; ++x)
          if ((x / 3 + y / 5) % 4 == 0) img.pix[size_t(y) * img.w + x] = 20;
    std::vector<std::vector<Band>> out(kMaxBands + 1);
    for (int n = 2; n <= kMaxBands; ++n) out[size_t(n)] = planBands(img, n);
    return out;
  }();
  return plans[parts];
}

void workerSide(std::string_view in) {
  for (;;) {
    if (in.size() < kRequestHeader) return;  // the input ended (or broke off inside a header)
    std::string_view raw = in.substr(0, kRequestHeader);
    in.remove_prefix(kRequestHeader);
    auto head = decodeRequestHead(raw);
    if (!head) {
      if (readU32(raw.data()) <= kMaxImageBytes) std::abort();  // only an over-long image is refused
      return;
    }
    if (encodeRequestHead(*head) != raw) std::abort();
    if (in.size() < head->imageBytes) return;
    std::string image(in.substr(0, head->imageBytes));
    in.remove_prefix(head->imageBytes);

    auto size = imageSize(image);
    if (!size || int64_t(size->w) * size->h > kMaxPixels) continue;
    RequestImage req = readRequestImage(image, *head);
    if (!req.pix) {
      if (req.failure.empty()) std::abort();
      continue;
    }
    Pix* pix = req.pix.get();
    const int h = pixGetHeight(pix);
    if (pixGetWidth(pix) != req.width || h < 1) std::abort();
    if (head->rows > 0 && uint32_t(h) > head->rows) std::abort();
    if (pixGetSpp(pix) == 4 && pixGetInputFormat(pix) == IFF_PNG) std::abort();  // still transparent
  }
}

void poolSide(uint8_t pieces, std::string_view in) {
  // Fed whole, and fed in pieces: the same answers either way.
  AnswerReader whole, cut;
  std::vector<Answer> a, b;
  whole.feed(in);
  while (auto x = whole.next()) a.push_back(std::move(*x));
  uint32_t r = pieces | 1u;
  for (size_t at = 0; at < in.size() && !cut.broken();) {
    r = r * 1103515245u + 12345u;
    size_t n = std::min<size_t>(in.size() - at, 1 + (r >> 16) % 97);
    cut.feed(in.substr(at, n));
    at += n;
    while (auto x = cut.next()) b.push_back(std::move(*x));
  }
  if (whole.broken() != cut.broken() || a.size() != b.size()) std::abort();
  // What was read is exactly what the writer makes of it.
  std::string again;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ok != b[i].ok || a[i].payload != b[i].payload) std::abort();
    again += encodeAnswer(a[i].ok, a[i].payload);
  }
  if (in.substr(0, again.size()) != again) std::abort();
  // Unless the stream broke, what is left is the start of an answer still arriving.
  std::string_view left = in.substr(again.size());
  if (!whole.broken() && left.size() >= kAnswerHeader && kAnswerHeader + readU32(left.data() + 1) <= left.size())
    std::abort();

  // The first answer says the models are loaded; then one word table per band, until one fails.
  if (a.empty() || !a[0].ok) return;
  std::vector<std::string> tables;
  for (size_t i = 1; i < a.size() && a[i].ok && tables.size() < size_t(kMaxBands); ++i)
    tables.push_back(a[i].payload);
  if (tables.empty()) return;
  std::vector<vision::Word> words;
  if (tables.size() == 1) {
    words = vision::parseTSV(tables[0]).words;
  } else {
    const auto& bands = plan(tables.size());
    if (bands.size() != tables.size()) return;
    std::vector<std::vector<vision::Word>> perBand;
    for (auto& t : tables) perBand.push_back(vision::parseTSV(t).words);
    words = mergeBands(bands, perBand);
    for (const auto& w : words)
      if (w.CY < bands.front().ownTop || w.CY >= bands.back().ownEnd) std::abort();
  }
  std::string text;
  for (const auto& w : words) {
    if (w.Text.empty()) std::abort();
    if (!text.empty()) text += ' ';
    text += w.Text;
    (void)dumpCompact(w.toJson());
  }
}

// ---- seeds -----------------------------------------------------------------------------------

void put(const std::string& dir, const char* name, const std::string& bytes) {
  std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

std::string request(const std::string& image, uint32_t top, uint32_t rows) {
  return encodeRequestHead({uint32_t(image.size()), top, rows}) + image;
}

std::string row(int left, int top, int w, int h, const char* conf, const char* text) {
  return "5\t1\t1\t1\t1\t1\t" + std::to_string(left) + "\t" + std::to_string(top) + "\t" + std::to_string(w) + "\t" +
         std::to_string(h) + "\t" + conf + "\t" + text + "\n";
}

void writeSeeds(const std::string& dir) {
  Image grey;
  grey.w = 24, grey.h = 16, grey.channels = 1;
  grey.pix.resize(size_t(grey.w) * grey.h);
  for (size_t i = 0; i < grey.pix.size(); ++i) grey.pix[i] = uint8_t(i * 37);
  Image rgba = grey;
  rgba.channels = 4;
  rgba.pix.resize(size_t(rgba.w) * rgba.h * 4);
  for (size_t i = 0; i < rgba.pix.size(); ++i) rgba.pix[i] = uint8_t(i * 11 + (i % 4 == 3 ? 128 : 0));
  auto png = encodePNG(grey), jpeg = encodeJPEG(grey, 70), alpha = encodePNG(rgba);
  if (!png || !jpeg || !alpha) std::abort();
  put(dir, "worker_whole_png", std::string(1, '\0') + request(*png, 0, 0));
  put(dir, "worker_bands_jpeg", std::string(1, '\0') + request(*jpeg, 0, 10) + request(*jpeg, 6, 10));
  put(dir, "worker_alpha_band_outside", std::string(1, '\0') + request(*alpha, 4, 4) + request(*alpha, 40, 4));
  put(dir, "worker_too_large", std::string(1, '\0') + encodeRequestHead({uint32_t(kMaxImageBytes) + 1, 0, 0}));

  const std::string ready = encodeAnswer(true, "ready");
  std::string hdr(kTableHeader);
  put(dir, "pool_whole", std::string("\x01\x07", 2) + ready +
                             encodeAnswer(true, hdr + "1\t1\t0\t0\t0\t0\t0\t0\t640\t480\t-1\t\n" +
                                                    row(36, 92, 60, 18, "96.5", "File") +
                                                    row(104, 92, 44, 18, "91", "Edit")));
  std::string bands = std::string("\x01\x33", 2) + ready;
  const auto& three = plan(3);
  for (size_t i = 0; i < three.size(); ++i) {
    // A word in the band's own share, and one that this band and the next both read whole
    // across their cut, its centre on either side of it.
    int own = three[i].ownTop - three[i].top + 4;
    std::string t = hdr + row(10, own, 30, 12, "90", "送信");
    if (i + 1 < three.size()) t += row(10, three[i].ownEnd - three[i].top - 10, 30, 12, "88", "OK");
    if (i > 0) t += row(10, three[i].ownTop - three[i].top - 4, 30, 12, "88", "OK");
    bands += encodeAnswer(true, t);
  }
  put(dir, "pool_bands", bands);
  put(dir, "pool_failure", std::string("\x01\x02", 2) + ready + encodeAnswer(false, "unreadable image"));
  put(dir, "pool_not_ready", std::string("\x01\x05", 2) + encodeAnswer(false, "could not load the models for jpn+eng"));
  put(dir, "pool_broken", std::string("\x01\x09", 2) + ready + std::string("?\x00\x00\x00\x01x", 7));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setMsgSeverity(L_SEVERITY_NONE);  // the worker keeps leptonica quiet too
  if (const char* dir = std::getenv("ORVIK_FUZZ_WRITE_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  (void)plan(2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    poolSide(data[1], rest.substr(1));
  else
    workerSide(rest);
  return 0;
}
