// The screen, display and clipboard endpoints: thin wrappers around one session operation each.
#include <algorithm>
#include <climits>

#include "api/error_codes.h"
#include "api/scaled.h"
#include "api/server.h"
#include "core/text.h"
#include "core/units.h"
#include "viewer/session.h"

namespace orvik::api {

namespace {

// The answer to a message that only has to reach the device: {"ok":true}, or the device's
// error as 502.
void answerSent(Response& res, const Error& e) {
  if (e) {
    writeError(res, 502, e, ErrCode::DeviceError);
    return;
  }
  Json j = Json::object();
  j["ok"] = true;
  writeJSON(res, j);
}

int64_t ageMs(const viewer::Frame& f) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - f.At).count();
}

// A bound for the scaled picture (boundSide); like the other integer queries, text that is not
// a number counts as absent.
int bound(const std::string& text) { return boundSide(qint(text, 0)); }

}  // namespace

H frame(Server& srv, Request& req, Response& res) {
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  // The low 32 bits, so -1 means 4294967295: no image is ever newer than that.
  const uint32_t since = static_cast<uint32_t>(static_cast<uint64_t>(qint(req.query("since_seq"), 0)));
  // Without since_seq the caller has no image yet and any image is new to it, also one numbered
  // 0 (a device may number its images from 0; "newer than 0" would never give it).
  const bool anyImage = req.query("since_seq").empty();
  const int64_t timeoutMs = qint(req.query("timeout_ms"), 0);
  const int64_t maxAgeMs = qint(req.query("max_age_ms"), 0);
  auto isNew = [&](const viewer::FramePtr& f) { return f && (anyImage || f->Seq > since); };

  viewer::FramePtr f = s->Frame();
  if (timeoutMs > 0 && !isNew(f)) {
    auto gone = req.clientGone();
    // Two statements, not one conditional expression: g++ 12 destroys the result of a co_await
    // inside ?: twice, which frees a frame the session still holds.
    if (anyImage) f = co_await s->WaitAnyFrame(millis(timeoutMs), gone);
    else f = co_await s->WaitFrame(since, millis(timeoutMs), gone);
    if (gone && gone->fired()) co_return;  // the caller has gone: nobody to answer
  }
  if (!f) {
    writeErr(res, 503, ErrCode::NoFrame, "まだ 1 枚も画面が来ていません");
    co_return;
  }
  if (!isNew(f)) {
    res.writeHeader(204);
    co_return;
  }
  // max_w / max_h: the picture in the size a model sees it, shrunk to fit (never grown).
  const int maxW = bound(req.query("max_w")), maxH = bound(req.query("max_h"));
  if (maxW > 0 || maxH > 0) {
    // quality: clamped to 1..100; absent (or not a number) means 80 for a picture that shrinks
    // and the frame's own bytes for one that already fits.
    const int64_t q = qint(req.query("quality"), INT64_MIN);
    const int quality = q == INT64_MIN ? -1 : static_cast<int>(std::clamp<int64_t>(q, 1, 100));
    auto scaled = co_await scaledFrame(s, f, maxW, maxH, quality);
    if (!scaled) {
      writeError(res, 502, scaled.err.wrap("画面を読めません: ").as(ErrCode::BadFrame));
      co_return;
    }
    res.setHeader("Content-Type", "image/jpeg");
    res.setHeader("X-Frame-Seq", std::to_string(f->Seq));
    // Width and height of the picture sent, that is the scaled size; the device's size is in
    // X-Frame-Source-Width/Height, and device = sent / X-Frame-Scale.
    res.setHeader("X-Frame-Width", std::to_string(scaled->w));
    res.setHeader("X-Frame-Height", std::to_string(scaled->h));
    res.setHeader("X-Frame-Scale", scaleText(scaled->scale));
    res.setHeader("X-Frame-Source-Width", std::to_string(f->W));
    res.setHeader("X-Frame-Source-Height", std::to_string(f->H));
    res.setHeader("X-Frame-Age-Ms", std::to_string(ageMs(*f)));
    if (maxAgeMs > 0 && ageMs(*f) > maxAgeMs) res.setHeader("X-Frame-Stale", "1");
    res.writeHeader(200);
    res.sharedBody = scaled->jpeg;
    co_return;
  }
  res.setHeader("Content-Type", "image/jpeg");
  res.setHeader("X-Frame-Seq", std::to_string(f->Seq));
  res.setHeader("X-Frame-Width", std::to_string(f->W));
  res.setHeader("X-Frame-Height", std::to_string(f->H));
  res.setHeader("X-Frame-Age-Ms", std::to_string(ageMs(*f)));
  if (maxAgeMs > 0 && ageMs(*f) > maxAgeMs) res.setHeader("X-Frame-Stale", "1");
  res.writeHeader(200);
  // The published image is never changed: send its bytes as they are.
  res.sharedBody = f->JPEG;
}

H still(Server& srv, Request& req, Response& res) {
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  int64_t x = 0, y = 0, w = 0, h = 0, timeoutMs = 0;
  // A body that does not decode is no error here: what was read before the fault stays.
  (void)decodeInto(req, [&](Reader& r) {
    r.int64("x", x).int64("y", y).int64("w", w).int64("h", h).int64("TimeoutMs", timeoutMs);
  });
  Clock::duration limit = timeoutMs > 0 ? millis(timeoutMs) : std::chrono::milliseconds(10000);
  auto r = co_await s->Still(clampInt(x), clampInt(y), clampInt(w), clampInt(h), limit);
  if (!r) {
    writeError(res, 502, r.err, ErrCode::DeviceError);
    co_return;
  }
  const viewer::FramePtr& img = r->frame;
  if (!img || !img->JPEG) {
    writeErr(res, 502, ErrCode::StillTimeout, "端末が静止画を返しませんでした");
    co_return;
  }
  res.setHeader("Content-Type", "image/jpeg");
  res.setHeader("X-Frame-Width", std::to_string(img->W));
  res.setHeader("X-Frame-Height", std::to_string(img->H));
  if (r->info) {
    // The device's "still_info" carries the region it sent; an image cut here from the latest
    // frame is described without a position.
    const Json& info = *r->info;
    bool fromDevice = info.is_object() && str(info, "t") == "still_info";
    auto n = [&](const char* k) -> long long { return fromDevice ? integer(info, k) : 0; };
    res.setHeader("X-Still-Region", strf("%lld,%lld,%lld,%lld", n("x"), n("y"), n("w"), n("h")));
  }
  res.writeHeader(200);
  res.sharedBody = img->JPEG;
}

// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once (the route, the MCP tool)
task<Error> selectMonitor(viewer::Session& s, bool all, int64_t id) {
  Json msg = Json::object();
  msg["t"] = "select";
  msg["mode"] = all ? "all" : "single";
  msg["id"] = id;
  co_return co_await s.SendCtrl(std::move(msg));
}

// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once (the route, the MCP tool)
task<Error> setQuality(viewer::Session& s, int64_t fps, double scale, int64_t quality) {
  Json msg = Json::object();
  msg["t"] = "quality";
  if (fps > 0) msg["fps"] = fps;
  if (scale > 0) msg["scale"] = scale;
  if (quality > 0) msg["q"] = quality;
  co_return co_await s.SendCtrl(std::move(msg));
}

H monitor(Server& srv, Request& req, Response& res) {
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  std::string mode;
  int64_t id = 0;
  if (auto e = decodeInto(req, [&](Reader& r) { r.text("mode", mode).int64("id", id); })) {
    writeError(res, 400, e);
    co_return;
  }
  answerSent(res, co_await selectMonitor(*s, mode == "all", id));
}

H quality(Server& srv, Request& req, Response& res) {
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  int64_t fps = 0, q = 0;
  double scale = 0;
  if (auto e = decodeInto(req, [&](Reader& r) { r.int64("fps", fps).number("scale", scale).int64("quality", q); })) {
    writeError(res, 400, e);
    co_return;
  }
  answerSent(res, co_await setQuality(*s, fps, scale, q));
}

H clipGet(Server& srv, Request& req, Response& res) {
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  auto t = co_await s->Clipboard(kClipboardWait);
  if (!t) {
    writeError(res, 502, t.err, ErrCode::DeviceError);
    co_return;
  }
  Json j = Json::object();
  j["text"] = *t;
  writeJSON(res, j);
}

H clipSet(Server& srv, Request& req, Response& res) {
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  std::string text;
  if (auto e = decodeInto(req, [&](Reader& r) { r.text("text", text); })) {
    writeError(res, 400, e);
    co_return;
  }
  answerSent(res, co_await s->SetClipboard(std::move(text)));
}

}  // namespace orvik::api
