// The worker's side of recognition: libtesseract with its models loaded once, page
// segmentation as one uniform block of text (the command's --psm 6), and the same word table
// the command prints in TSV mode, so that both engines answer alike.
//
// The image is read as the command reads its standard input (leptonica decodes it), so a
// whole-image request of large, plain text gives exactly the command's words. A band request
// reads the same decoded image and recognises only the band's rows. Small text (real desktops'
// 96-dpi labels) is read on a prepared copy (ocr/prepare.h), its boxes mapped back.
#include "ocr/worker.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ocr/prepare.h"
#include "ocr/protocol.h"

namespace orvik::ocr {

namespace {

// Reads exactly n bytes; false at the end of the input or on an error (0 bytes read in
// `got` means the input ended cleanly before the first byte).
bool readFull(int fd, char* p, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

bool writeFull(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::write(fd, data.data(), data.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data.remove_prefix(size_t(r));
  }
  return true;
}

bool answer(bool ok, std::string_view payload) { return writeFull(1, encodeAnswer(ok, payload)); }

// Test seam: an image of exactly this width makes the worker hang, as an engine stuck on a
// hostile picture would.
int hangWidth() {
  const char* v = std::getenv("ORVIK_SEAM_OCR_HANG_WIDTH");
  return v && *v ? std::atoi(v) : -1;
}

}  // namespace

RequestImage readRequestImage(const std::string& image, const RequestHead& h) {
  RequestImage out;
  Pix* pix = pixReadMem(reinterpret_cast<const l_uint8*>(image.data()), image.size());
  if (!pix) {
    out.failure = "unreadable image";
    return out;
  }
  out.width = pixGetWidth(pix);
  // What the engine does for a PNG with transparency, done before a band is cut so that a band
  // sees the same pixels as the whole image.
  if (pixGetSpp(pix) == 4 && pixGetInputFormat(pix) == IFF_PNG) {
    Pix* opaque = pixRemoveAlpha(pix);
    pixDestroy(&pix);
    if (!opaque) {
      out.failure = "unreadable image";
      return out;
    }
    pixSetSpp(opaque, 3);
    pix = opaque;
  }
  if (h.rows > 0) {
    int height = pixGetHeight(pix);
    if (int64_t(h.top) >= height) {
      pixDestroy(&pix);
      out.failure = "band outside the image";
      return out;
    }
    int rows = int(std::min<int64_t>(h.rows, height - int64_t(h.top)));
    BOX* box = boxCreate(0, int(h.top), pixGetWidth(pix), rows);
    Pix* band = pixClipRectangle(pix, box, nullptr);
    boxDestroy(&box);
    pixDestroy(&pix);
    if (!band) {
      out.failure = "band outside the image";
      return out;
    }
    pix = band;
  }
  out.pix = pix;
  return out;
}

std::pair<bool, std::string> readWords(tesseract::TessBaseAPI& api, Pix* pix) {
  // Small UI text is read on a prepared copy (ocr/prepare.h), thresholded by local contrast:
  // one global threshold loses grey and white-on-colour labels beside a black desktop.
  Prepared prep = prepare(pix);
  api.SetVariable("thresholding_method", prep.pix ? "2" : "0");
  api.SetImage(prep.pix ? prep.pix : pix);
  std::pair<bool, std::string> out{false, "recognition failed"};
  if (api.Recognize(nullptr) >= 0) {
    char* tsv = api.GetTSVText(0);
    if (tsv) {
      out = {true, unscaleTable(std::string(kTableHeader) + tsv, prep.scale)};
      delete[] tsv;
      if (out.second.size() > kMaxAnswerBytes) out = {false, "word table too large"};
    }
  }
  api.Clear();
  pixDestroy(&prep.pix);
  return out;
}

namespace {

// One request: the word table, or the reason it could not be made.
std::pair<bool, std::string> recognise(tesseract::TessBaseAPI& api, const std::string& image, const RequestHead& h,
                                       int hang) {
  RequestImage req = readRequestImage(image, h);
  if (!req.pix) return {false, req.failure};
  if (hang > 0 && req.width == hang)
    for (;;) ::pause();
  Pix* pix = req.pix;
  auto out = readWords(api, pix);
  pixDestroy(&pix);
  return out;
}

}  // namespace

int workerMain(const std::vector<std::string>& args) {
  std::string langs = args.empty() || args[0].empty() ? "jpn+eng" : args[0];
  tesseract::TessBaseAPI api;
  // The engine's own complaints go to standard error, where the pool reads them.
  if (api.Init(nullptr, langs.c_str(), tesseract::OEM_DEFAULT) != 0) {
    answer(false, "could not load the models for " + langs);
    return 1;
  }
  api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
  // Per-image notes ("Estimating resolution as ...") are not failures: keep them out of the
  // error stream, which the pool reports when a worker dies.
  api.SetVariable("debug_file", "/dev/null");
  setMsgSeverity(L_SEVERITY_NONE);
  if (!answer(true, "ready")) return 2;

  const int hang = hangWidth();
  std::string head(kRequestHeader, '\0'), image;
  for (;;) {
    size_t got = 0;
    if (!readFull(0, head.data(), head.size(), got)) return got == 0 ? 0 : 2;
    auto h = decodeRequestHead(head);
    if (!h) {
      std::fputs("ocr-worker: request too large\n", stderr);
      return 2;
    }
    image.resize(h->imageBytes);
    if (!readFull(0, image.data(), image.size(), got)) return 2;
    auto [ok, payload] = recognise(api, image, *h, hang);
    if (!answer(ok, payload)) return 2;
  }
}

}  // namespace orvik::ocr
