// Text recognition: the operator's OCR command (or the built-in engine) run on a session's
// screen, and the endpoints that read all text and find a text.
//
// The command runs as a child process without a shell, with the picture on its standard input;
// it is killed and reaped when its time limit passes. The built-in engine's pool (ocr/pool.h)
// keeps its own workers and turns under the same time limit. Decoding, cropping and encoding
// of the frame and the parsing of the command's table run on the CPU pool, never on the loop.
// Work handed to offloadCpu is always a named lambda: g++ 12 destroys the captures of a lambda
// written inside a co_await expression twice.
#include <algorithm>
#include <climits>
#include <optional>
#include <thread>

#include "api/perception.h"
#include "core/child.h"
#include "core/image.h"
#include "core/text.h"
#include "ocr/pool.h"

namespace orvik::api {

namespace {

constexpr const char* kErrOutside = "指定された範囲が画面の外です";

// Recognition children at once: one per core. Each is CPU-bound; more at once only slows them
// all, and a burst of requests would otherwise start a process each. The rest wait their turn.
Semaphore& ocrTurns() {
  static Semaphore turns(std::max(1u, std::thread::hardware_concurrency()));
  return turns;
}

struct Prepared {
  Error err;
  std::string bytes;  // what the command reads
  int w = 0, h = 0;   // the picture's size
  int rx = 0, ry = 0, rw = 0, rh = 0;  // the frame rectangle the picture shows
};

// Cuts the region out of the frame and encodes it as PNG (worker threads only).
Prepared cropFrame(const std::string& jpeg, int x0, int y0, int x1, int y1) {
  Prepared p;
  auto img = decodeImage(jpeg);
  if (!img) {
    p.err = img.err.wrap("画面を読めません: ").as(ErrCode::BadFrame);
    return p;
  }
  Image part = crop(*img, x0, y0, x1, y1);
  if (part.empty()) {
    p.err = Error(ErrCode::RegionOutside, kErrOutside);
    return p;
  }
  auto png = encodePNG(part);
  if (!png) {
    p.err = png.err;
    return p;
  }
  p.bytes = std::move(*png);
  p.w = part.w;
  p.h = part.h;
  // crop() clips to the decoded picture: the rectangle is what it really kept.
  p.rx = std::max(std::min(x0, x1), 0);
  p.ry = std::max(std::min(y0, y1), 0);
  p.rw = part.w;
  p.rh = part.h;
  return p;
}

}  // namespace

task<Result<OCROutput>> ocrRun(const OCRConfig& cfg, std::string image, OnceSignal* cancel, OnceSignal* giveUp,
                               ocr::BandMemory* memory) {
  if (!cfg.Available()) co_return ErrOCRNotConfigured();
  auto limit = cfg.Timeout > Clock::duration::zero() ? std::chrono::duration_cast<Clock::duration>(cfg.Timeout)
                                                      : seam("OCR_TIMEOUT", 20s);
  // The time limit covers the wait for a turn too: the command gets what is left of it.
  const auto deadline = deadlineAfter(limit);
  if (cfg.Builtin && memory)
    co_return co_await ocr::recogniseReusing(cfg.Builtin, std::move(image), deadline, cancel, giveUp, *memory);
  if (cfg.Builtin) co_return co_await cfg.Builtin->recognise(std::move(image), deadline, cancel, giveUp);
  std::vector<OnceSignal*> stops{cancel, giveUp};
  auto turn = co_await ocrTurns().acquire(deadline, std::move(stops));
  if (!turn) {
    // The command never started: the detail is why, as a run that could not start gives it.
    if (cancel && cancel->fired())
      co_return Error(ErrCode::OcrTimeout, "文字認識が時間内に終わりませんでした: context canceled", ErrKind::Timeout);
    if (giveUp && giveUp->fired()) co_return Error(ErrCode::OcrFailed, "文字認識に失敗しました: 接続が切れました");
    co_return Error(ErrCode::OcrTimeout, "文字認識が時間内に終わりませんでした: context deadline exceeded",
                    ErrKind::Timeout);
  }
  auto r = co_await runCollect(cfg.Cmd, std::move(image), deadline - Clock::now(), cancel);
  turn.reset();
  if (!r) co_return Error(ErrCode::OcrFailed, "文字認識に失敗しました: " + r.err.msg);
  if (!r->ok()) {
    std::string detail = trimSpace(r->err);
    if (detail.empty()) detail = r->runError;
    if (r->timedOut || r->cancelled)
      co_return Error(ErrCode::OcrTimeout, "文字認識が時間内に終わりませんでした: " + detail, ErrKind::Timeout);
    co_return Error(ErrCode::OcrFailed, "文字認識に失敗しました: " + detail);
  }
  auto parse = [out = std::move(r->out)]() {
    OCROutput o;
    auto [words, table] = vision::parseTSV(out);
    o.table = table;
    if (o.table) {
      o.words = std::move(words);
      for (size_t i = 0; i < o.words.size(); ++i) {
        if (i) o.text += ' ';
        o.text += o.words[i].Text;
      }
    } else {
      o.text = trimSpace(out);
    }
    return o;
  };
  co_return co_await offloadCpu(std::move(parse));
}

task<Result<OCRResult>> runOCR(const Server& srv, viewer::Session& s, int x, int y, int w, int h,
                               std::optional<bool> still, OnceSignal* cancel) {
  auto self = s.shared_from_this();
  if (!srv.OCR.Available()) co_return ErrOCRNotConfigured();
  viewer::FramePtr f = s.Frame();
  if (!f) co_return errNoFrame();

  // The rectangle of the frame to read, clipped to the frame: words are mapped back through
  // the rectangle that was really sent, so they land where they are on the frame.
  int rx = 0, ry = 0, rw = f->W, rh = f->H;
  if (w >= 1 && h >= 1) {
    int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    int64_t x1 = std::min<int64_t>(int64_t(x) + w, f->W), y1 = std::min<int64_t>(int64_t(y) + h, f->H);
    if (x0 >= x1 || y0 >= y1) co_return Error(ErrCode::RegionOutside, kErrOutside);
    rx = int(x0), ry = int(y0), rw = int(x1 - x0), rh = int(y1 - y0);
  }
  bool whole = rx == 0 && ry == 0 && rw == f->W && rh == f->H;

  std::shared_ptr<const std::string> shared;  // sent without a copy where possible
  std::string own;
  int iw = 0, ih = 0;
  if (still.value_or(true)) {
    auto st = co_await s.Still(rx, ry, rw, rh, 15s);
    if (!st) co_return st.err;
    shared = st->frame->JPEG;
    iw = st->frame->W;
    ih = st->frame->H;
  } else if (whole) {
    shared = f->JPEG;
    iw = f->W;
    ih = f->H;
  } else {
    auto cut = [jpeg = f->JPEG, rx, ry, rw, rh]() { return cropFrame(*jpeg, rx, ry, rx + rw, ry + rh); };
    auto p = co_await offloadCpu(std::move(cut));
    if (p.err) co_return p.err;
    own = std::move(p.bytes);
    iw = p.w;
    ih = p.h;
    rx = p.rx, ry = p.ry, rw = p.rw, rh = p.rh;
  }
  if (shared) own = *shared;

  // The same bytes were read lately on this session (an unchanged screen or region): their
  // words, without running the engine again.
  auto digest = [bytes = std::string_view(own)]() { return ocr::Cache::keyOf(bytes); };
  const std::string key = co_await offloadCpu(std::move(digest));
  auto& cache = s.attached<ocr::Cache>();
  Result<OCROutput> o = Error("");
  if (auto hit = cache.find(key)) {
    o = std::move(*hit);
  } else {
    o = co_await ocrRun(srv.OCR, std::move(own), cancel, &s.stopSignal(), &s.attached<ocr::BandMemory>());
    if (!o) co_return o.err;
    cache.put(key, *o);
  }
  OCRResult out;
  out.text = std::move(o->text);
  out.table = o->table;
  out.words = std::move(o->words);
  out.frame = f;
  if (out.table && iw > 0 && ih > 0) {
    for (auto& wd : out.words) {
      auto sx = [&](int64_t v) { return int(int64_t(rw) * v / iw); };
      auto sy = [&](int64_t v) { return int(int64_t(rh) * v / ih); };
      wd.place(rx + sx(wd.X), ry + sy(wd.Y), sx(wd.W), sy(wd.H));
    }
  }
  co_return out;
}

// ---- Endpoints ------------------------------------------------------------------------------

namespace {

struct TextReq {
  int x = 0, y = 0, w = 0, h = 0;
  std::optional<bool> still;
  std::string text;
  bool exact = false;
};

Error decodeTextReq(const Request& req, TextReq& t) {
  return decodeInto(req, [&](Reader& r) {
    r.int32("x", t.x).int32("y", t.y).int32("w", t.w).int32("h", t.h);
    r.optBoolean("still", t.still).text("text", t.text).boolean("exact", t.exact);
  });
}

// The session and the body of a text request, its stages timed from here; on failure its error
// answer is written and nothing is returned.
// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once by the text routes
task<std::shared_ptr<viewer::Session>> textRequest(Server& srv, Request& req, Response& res, TextReq& t) {
  res.timing = std::make_shared<StageClock>();
  auto s = co_await srv.find(req, res);
  if (!s) co_return nullptr;
  if (auto e = decodeTextReq(req, t)) {
    writeError(res, 400, e);
    co_return nullptr;
  }
  co_return s;
}

// The recognition of a text request's region, timed as the "ocr" stage; on failure its error
// answer is written and nothing is returned.
// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once by the text routes
task<std::optional<OCRResult>> recogniseFor(const Server& srv, viewer::Session& s, const TextReq& t, Response& res) {
  Result<OCRResult> o = Error("");
  {
    StageClock::Scope st(res.timing.get(), "ocr");
    o = co_await runOCR(srv, s, t.x, t.y, t.w, t.h, t.still);
  }
  if (!o) {
    writeError(res, errCode(o.err), o.err, ErrCode::BadRequest);
    co_return std::nullopt;
  }
  co_return std::move(*o);
}

// The answers' lists: null when empty, else each item's JSON.
template <class T>
Json listOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  Json list = Json::array();
  for (const T& item : items) list.push_back(item.toJson());
  return list;
}

}  // namespace

H ocrText(Server& srv, Request& req, Response& res) {
  TextReq t;
  auto s = co_await textRequest(srv, req, res, t);
  if (!s) co_return;
  std::optional<OCRResult> o = co_await recogniseFor(srv, *s, t, res);
  if (!o) co_return;
  writeJSON(res, ocrJson(*o));
}

Json ocrJson(const OCRResult& o) {
  Json out = Json::object();
  out["count"] = o.words.size();
  out["text"] = o.text;
  out["words"] = listOrNull(o.words);
  return out;
}

H findText(Server& srv, Request& req, Response& res) {
  TextReq t;
  auto s = co_await textRequest(srv, req, res, t);
  if (!s) co_return;
  if (trimSpace(t.text).empty()) {
    writeErr(res, 400, ErrCode::MissingMember, "text が要ります(探す文字)");
    co_return;
  }
  std::optional<OCRResult> o = co_await recogniseFor(srv, *s, t, res);
  if (!o) co_return;
  if (!o->table) {
    writeErr(
        res, 400, ErrCode::OcrNoBoxes,
        "文字認識が語の位置を返しませんでした。位置が要るときは TSV で出す設定にしてください(例: --ocr \"tesseract "
        "stdin stdout -l jpn+eng --psm 6 tsv\")");
    co_return;
  }
  auto hits = vision::FindText(o->words, t.text, t.exact);
  Json out = Json::object();
  out["count"] = hits.size();
  out["matches"] = listOrNull(hits);
  writeJSON(res, out);
}

}  // namespace orvik::api
