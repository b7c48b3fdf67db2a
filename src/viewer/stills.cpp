// Stills and the clipboard: request, wait for the device's answer, fall back to the latest frame.
#include <algorithm>

#include "core/image.h"
#include "core/units.h"
#include "viewer/session.h"

namespace orvik::viewer {

static constexpr const char* kGone = "接続が切れました";

task<Result<StillResult>> Session::Still(int x, int y, int w, int h, Clock::duration limit) {
  auto self = shared_from_this();
  auto deadline = deadlineAfter(limit);
  if (platform_ == "android") co_return co_await stillFromFrame(x, y, w, h, limit);

  // Cut from the latest frame without waiting when the device gave no still in time.
  auto fallback = [&]() -> task<Result<StillResult>> {
    auto r = co_await stillFromFrame(x, y, w, h, Clock::duration::zero());
    if (!r) co_return Error(ErrCode::StillTimeout, "端末が静止画を返しませんでした");
    co_return r;
  };

  // The device's still carries no request id: one still request at a time on this session, or
  // two callers could take each other's images. The caller's limit counts from its own start.
  std::vector<Notifier*> wakeOn{&stop_.notifier()};  // g++ 12 rejects a braced list inside co_await
  auto turn = co_await stillMu_.lock(deadline, wakeOn);
  if (!turn) {
    if (stop_.fired()) co_return Error(ErrCode::ConnectionLost, kGone);
    co_return co_await fallback();
  }
  still_.clear();  // a still left over from an earlier request
  Json req = Json::object();
  req["t"] = "still";
  if (w > 0 && h > 0) {
    req["x"] = x;
    req["y"] = y;
    req["w"] = w;
    req["h"] = h;
  }
  if (auto e = co_await SendCtrl(req)) co_return e;
  for (;;) {
    if (auto f = still_.tryTake()) co_return StillResult{*f, stillInfo_};
    if (stop_.fired()) co_return Error(ErrCode::ConnectionLost, kGone);
    if (Clock::now() >= deadline) co_return co_await fallback();
    std::vector<Notifier*> wakeOn2{&still_.notifier(), &stop_.notifier()};  // g++ 12 rejects a braced list inside co_await
    co_await waitAny(wakeOn2, deadline);
  }
}

// Decodes, cuts and re-encodes off the loop.
static Result<std::pair<std::string, std::pair<int, int>>> cutJPEG(std::shared_ptr<const std::string> jpeg, int x, int y,
                                                                 int w, int h) {
  auto img = decodeImage(*jpeg);
  if (!img) return img.err.wrap("画面を読めません: ").as(ErrCode::BadFrame);
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min(clampInt(int64_t(x) + w), img->w), y1 = std::min(clampInt(int64_t(y) + h), img->h);
  if (x0 >= x1 || y0 >= y1) return Error(ErrCode::RegionOutside, "指定された範囲が画面の外です");
  Image part = crop(*img, x0, y0, x1, y1);
  if (part.empty()) return Error(ErrCode::RegionOutside, "指定された範囲が画面の外です");
  auto enc = encodeJPEG(part, 92);
  if (!enc) return enc.err;
  return std::make_pair(std::move(*enc), std::make_pair(part.w, part.h));
}

task<Result<StillResult>> Session::stillFromFrame(int x, int y, int w, int h, Clock::duration wait) {
  auto self = shared_from_this();
  FramePtr f = frame_;
  if (!f && wait > Clock::duration::zero()) {
    auto deadline = deadlineAfter(wait);
    std::vector<Notifier*> wakeOn3{&frameCh_, &stop_.notifier()};  // g++ 12 rejects a braced list inside co_await
    while (!frame_ && !stop_.fired() && Clock::now() < deadline) co_await waitAny(wakeOn3, deadline);
    f = frame_;
  }
  if (!f) co_return Error(ErrCode::NoFrame, "まだ 1 枚も画面が来ていません", ErrKind::NoFrame);
  Json info = Json::object();
  info["from"] = "frame";
  info["w"] = f->W;
  info["h"] = f->H;
  if (w < 1 || h < 1) co_return StillResult{f, info};
  auto job = [jpeg = f->JPEG, x, y, w, h]() { return cutJPEG(jpeg, x, y, w, h); };  // named: see offload()
  auto cut = co_await offloadCpu(std::move(job));
  if (!cut) co_return cut.err;
  auto out = std::make_shared<orvik::viewer::Frame>();
  out->Seq = f->Seq;
  out->At = f->At;
  out->W = cut->second.first;
  out->H = cut->second.second;
  out->JPEG = std::make_shared<const std::string>(std::move(cut->first));
  info["w"] = out->W;
  info["h"] = out->H;
  co_return StillResult{std::move(out), std::move(info)};
}

task<Result<std::string>> Session::Clipboard(Clock::duration limit) {
  auto self = shared_from_this();
  auto deadline = deadlineAfter(limit);
  // One clipboard read at a time: the device's answer does not say which request it answers.
  std::vector<Notifier*> wakeOn4{&stop_.notifier()};  // g++ 12 rejects a braced list inside co_await
  auto turn = co_await clipMu_.lock(deadline, wakeOn4);
  if (!turn) {
    if (stop_.fired()) co_return Error(ErrCode::ConnectionLost, kGone);
    co_return clip_;
  }
  clipWait_.clear();
  Json req = Json::object();
  req["t"] = "clip_get";
  if (auto e = co_await SendCtrl(req)) co_return e;
  for (;;) {
    if (auto t = clipWait_.tryTake()) co_return *t;
    if (stop_.fired()) co_return Error(ErrCode::ConnectionLost, kGone);
    if (Clock::now() >= deadline) co_return clip_;
    std::vector<Notifier*> wakeOn5{&clipWait_.notifier(), &stop_.notifier()};  // g++ 12 rejects a braced list inside co_await
    co_await waitAny(wakeOn5, deadline);
  }
}

task<Error> Session::SetClipboard(std::string text) {
  Json req = Json::object();
  req["t"] = "clip";
  req["text"] = std::move(text);
  co_return co_await SendCtrl(req);
}

}  // namespace orvik::viewer
