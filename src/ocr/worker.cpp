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
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ocr/lept.h"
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

namespace {

// At most this many unread groups are read again on one picture: each costs a few
// milliseconds, and a screen of labels has far fewer.
constexpr int kMaxRereads = 48;
// A word read alone below this confidence is more likely a piece of an icon than a label.
constexpr float kRereadConf = 50;

struct TextDeleter {
  void operator()(char* p) const { delete[] p; }
};

bool isDash(const std::string& s) {
  return s == "-" || s == "_" || s == "=" || s == "\u2014" || s == "\u2013" || s == "\u2012" || s == "\u2015";
}

// A lone sign read as a dash, "_" or "=": the engine confuses them, their strokes do not. One
// flat stroke is "-", two flat strokes one above the other are "=". Null when the group's
// ink is anything else (then the reading stands).
const char* strokes(Pix* binary, const Rect& g, const std::string& read) {
  if (!isDash(read)) return nullptr;
  UniquePix clip = clipOf(binary, g.x, g.y, g.w, g.h);
  if (!clip) return nullptr;
  UniqueBoxa parts(pixConnCompBB(clip.get(), 8));
  if (!parts) return nullptr;
  const int n = boxaGetCount(parts.get());
  std::vector<Rect> flat;
  for (int i = 0; i < n; ++i) {
    Rect r;
    if (boxaGetBoxGeometry(parts.get(), i, &r.x, &r.y, &r.w, &r.h) == 0 && r.w >= 2 * r.h) flat.push_back(r);
  }
  if (int(flat.size()) != n) return nullptr;
  if (n == 1) return "-";
  if (n == 2) {
    const Rect &a = flat[0], &b = flat[1];
    const bool stacked = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x) >= std::min(a.w, b.w) / 2 &&
                         (a.y + a.h <= b.y || b.y + b.h <= a.y);
    if (stacked) return "=";
  }
  return nullptr;
}

// A word the page layout read below this confidence is read again alone, as unread ink is:
// a lone sign on a button picks up a neighbour's stroke or a JPEG ring ("C" as "Cc", "7" as
// "th").
constexpr float kDoubtful = 65;

// What the page layout read: the boxes of the words read surely (conf >= kDoubtful), which
// hide their ink from the second reading, and of the doubtful ones (conf >= 30, as the word
// search keeps them), whose ink is read again; on the picture the engine was given.
struct LayoutWords {
  std::vector<Rect> sure, doubtful;
};

LayoutWords wordsRead(tesseract::TessBaseAPI& api, Pix* binary, std::vector<int>* capHeights) {
  LayoutWords out;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it) return out;
  do {
    std::unique_ptr<char, TextDeleter> text(it->GetUTF8Text(tesseract::RIL_WORD));
    const float conf = it->Confidence(tesseract::RIL_WORD);
    if (!text || !*text || conf < 30) continue;
    Rect r;
    int right = 0, bottom = 0;
    if (!it->BoundingBox(tesseract::RIL_WORD, &r.x, &r.y, &right, &bottom)) continue;
    r.w = right - r.x;
    r.h = bottom - r.y;
    // A lone dash-like sign whose strokes say otherwise ("=" read on one stroke) is doubtful
    // whatever the engine's confidence.
    const char* stroke = binary && isDash(text.get()) ? strokes(binary, r, text.get()) : nullptr;
    const bool sure = conf >= kDoubtful && !(stroke && text.get() != std::string_view(stroke));
    (sure ? out.sure : out.doubtful).push_back(r);
    // Words of capitals and digits only tell how tall a capital letter is on this screen.
    bool caps = true;
    for (const char* c = text.get(); *c; ++c)
      if (!((*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9'))) caps = false;
    if (caps && conf >= 80) capHeights->push_back(r.h);
  } while (it->Next(tesseract::RIL_WORD));
  return out;
}

bool overlaps(const Rect& a, const Rect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// One letter read alone has no neighbours to tell its case by: "c" and "C" differ only in
// height. A letter whose small and capital forms look alike is a capital when it stands as
// tall as this screen's capitals.
std::string caseBySize(std::string text, int height, int capHeight) {
  if (text.size() != 1 || capHeight <= 0) return text;
  const char c = text[0];
  const bool alike = c == 'c' || c == 'o' || c == 's' || c == 'u' || c == 'v' || c == 'w' || c == 'x' || c == 'z' ||
                     c == 'C' || c == 'O' || c == 'S' || c == 'U' || c == 'V' || c == 'W' || c == 'X' || c == 'Z';
  if (!alike) return text;
  const bool capital = 10 * height >= 9 * capHeight;
  text[0] =
      capital ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Confidence shown for "=" told by its strokes' shape (strokes above), not by the engine.
constexpr float kStrokeConf = 90;

// How many pieces of ink (8-connected) a group of a binary picture holds.
int pieces(Pix* binary, const Rect& g) {
  UniquePix clip = clipOf(binary, g.x, g.y, g.w, g.h);
  if (!clip) return 0;
  UniqueBoxa parts(pixConnCompBB(clip.get(), 8));
  return parts ? boxaGetCount(parts.get()) : 0;
}

// The second reading's words: rows of the word table (no header), boxes on the prepared
// picture; and the doubtful words of the layout they read again, whose rows give way to them.
struct Reread {
  std::string rows;
  std::vector<Rect> superseded;
};

// The text the page layout left unread or read doubtfully (ocr/prepare.h unreadText), each
// group read again as one line of its own.
Reread rereadUnread(tesseract::TessBaseAPI& api, int glyph) {
  std::vector<int> caps;
  UniquePix binaryOwned(api.GetThresholdedImage());
  Pix* binary = binaryOwned.get();
  if (!binary) return {};
  const LayoutWords layout = wordsRead(api, binary, &caps);
  const int W = pixGetWidth(binary), H = pixGetHeight(binary);
  const std::vector<Rect> groups = unreadText(binary, layout.sure, glyph, kMaxRereads);
  if (groups.empty()) return {};
  Reread out;
  std::string& rows = out.rows;
  int capHeight = 0;
  if (!caps.empty()) {
    std::nth_element(caps.begin(), caps.begin() + caps.size() / 2, caps.end());
    capHeight = caps[caps.size() / 2];
  }
  // One group read as a line: its words as the table shows them, those kept.
  struct Word {
    std::string text;
    float conf;
    Rect box;
  };
  auto readGroup = [&](const Rect& g, bool lastTry) {
    std::vector<Word> words;
    const int pad = std::max(2, glyph / 2);
    const int x = std::max(0, g.x - pad), y = std::max(0, g.y - pad);
    const int w = std::min(W, g.x + g.w + pad) - x, h = std::min(H, g.y + g.h + pad) - y;
    api.SetRectangle(x, y, w, h);
    if (api.Recognize(nullptr) < 0) return words;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return words;
    // Kept as the table shows it: case told by height, dash-likes by their strokes, doubtful
    // readings dropped.
    auto keep = [&](const char* text, float conf, const Rect& box) {
      std::string s = caseBySize(text, box.h, capHeight);
      float shown = conf;
      const char* stroke = strokes(binary, g, s);
      if (stroke) s = stroke;
      // Two flat strokes one above the other are "=" whatever the engine was sure of; one
      // stroke is as doubtful as the engine says (a window's minimise button is one too).
      if (stroke && s == "=") shown = std::max(conf, kStrokeConf);
      else if (conf < kRereadConf) return;
      if (s.find_first_of("\t\n") != std::string::npos) return;
      words.push_back({std::move(s), shown, box});
    };
    if (pieces(binary, g) == 1) {
      // One piece of ink is one sign. Seeing a lone glyph with a ring of codec noise, the
      // engine may spell it twice ("C" as "Cc", or "55"): such a reading is not taken from
      // the grey picture, and from the black-and-white one only its surest symbol.
      std::unique_ptr<char, TextDeleter> best;
      float bestConf = -1;
      int symbols = 0;
      do {
        std::unique_ptr<char, TextDeleter> text(it->GetUTF8Text(tesseract::RIL_SYMBOL));
        if (!text || !*text) continue;
        ++symbols;
        const float conf = it->Confidence(tesseract::RIL_SYMBOL);
        if (conf > bestConf) {
          bestConf = conf;
          best = std::move(text);
        }
      } while (it->Next(tesseract::RIL_SYMBOL));
      if (symbols > 1) {
        if (lastTry) keep(best.get(), bestConf, g);
        return words;
      }
      it.reset(api.GetIterator());
      if (!it) return words;
    }
    do {
      std::unique_ptr<char, TextDeleter> text(it->GetUTF8Text(tesseract::RIL_WORD));
      const float conf = it->Confidence(tesseract::RIL_WORD);
      if (!text || !*text) continue;
      int l = 0, t = 0, r = 0, b = 0;
      if (!it->BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b)) continue;
      keep(text.get(), conf, {l, t, r - l, b - t});
    } while (it->Next(tesseract::RIL_WORD));
    return words;
  };
  api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  std::vector<std::vector<Word>> read(groups.size());
  std::vector<size_t> unsure;
  for (size_t i = 0; i < groups.size(); ++i) {
    read[i] = readGroup(groups[i], false);
    if (read[i].empty()) unsure.push_back(i);
  }
  // A lone sign on a button in a JPEG frame carries the codec's ringing, which the engine
  // reads as strokes ("5" as "a"); the engine's own black-and-white picture has none. Grey
  // and disabled labels read better on the grey picture, so that stays the first reading.
  if (!unsure.empty()) {
    api.SetImage(binary);
    for (size_t i : unsure) read[i] = readGroup(groups[i], true);
  }
  int block = 1000;
  for (const std::vector<Word>& words : read) {
    if (words.empty()) continue;
    ++block;
    int n = 0;
    for (const Word& wd : words) {
      char line[160];
      std::snprintf(line, sizeof line, "5\t1\t%d\t1\t1\t%d\t%d\t%d\t%d\t%d\t%.6f\t", block, ++n, wd.box.x, wd.box.y,
                    wd.box.w, wd.box.h, double(wd.conf));
      rows += line;
      rows += wd.text;
      rows += '\n';
      for (const Rect& d : layout.doubtful)
        if (overlaps(d, wd.box)) out.superseded.push_back(d);
    }
  }
  api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
  return out;
}

}  // namespace

RequestImage readRequestImage(const std::string& image, const RequestHead& h) {
  RequestImage out;
  UniquePix pix(pixReadMem(reinterpret_cast<const l_uint8*>(image.data()), image.size()));
  if (!pix) {
    out.failure = "unreadable image";
    return out;
  }
  out.width = pixGetWidth(pix.get());
  // What the engine does for a PNG with transparency, done before a band is cut so that a band
  // sees the same pixels as the whole image.
  if (pixGetSpp(pix.get()) == 4 && pixGetInputFormat(pix.get()) == IFF_PNG) {
    pix.reset(pixRemoveAlpha(pix.get()));
    if (!pix) {
      out.failure = "unreadable image";
      return out;
    }
    pixSetSpp(pix.get(), 3);
  }
  if (h.rows > 0) {
    int height = pixGetHeight(pix.get());
    if (int64_t(h.top) >= height) {
      out.failure = "band outside the image";
      return out;
    }
    int rows = int(std::min<int64_t>(h.rows, height - int64_t(h.top)));
    pix = clipOf(pix.get(), 0, int(h.top), pixGetWidth(pix.get()), rows);
    if (!pix) {
      out.failure = "band outside the image";
      return out;
    }
  }
  out.pix = std::move(pix);
  return out;
}

std::pair<bool, std::string> readWords(tesseract::TessBaseAPI& api, Pix* pix) {
  // Small UI text is read on a prepared copy (ocr/prepare.h), thresholded by local contrast:
  // one global threshold loses grey and white-on-colour labels beside a black desktop.
  Prepared prep = prepare(pix);
  api.SetVariable("thresholding_method", prep.pix ? "2" : "0");
  api.SetImage(prep.pix ? prep.pix.get() : pix);
  std::pair<bool, std::string> out{false, "recognition failed"};
  if (api.Recognize(nullptr) >= 0) {
    std::unique_ptr<char, TextDeleter> tsv(api.GetTSVText(0));
    if (tsv) {
      std::string table = std::string(kTableHeader) + tsv.get();
      // Small UI text only: what the layout left unread is read again, group by group. Large,
      // plain text keeps exactly the command's words.
      if (prep.pix) {
        Reread again = rereadUnread(api, prep.glyph);
        table = withoutWords(table, again.superseded) + again.rows;
      }
      out = {true, unscaleTable(table, prep.scale)};
      if (out.second.size() > kMaxAnswerBytes) out = {false, "word table too large"};
    }
  }
  api.Clear();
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
  return readWords(api, req.pix.get());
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
