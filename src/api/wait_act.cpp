// Waiting for the screen (to settle, or for a target) and action batches: inputs, then a
// settle wait, answered in one round trip.
#include "api/actions.h"
#include "api/server.h"
#include "core/text.h"
#include "vision/text_search.h"

namespace orvik::api {

namespace {

constexpr auto kDefaultQuiet = std::chrono::milliseconds(600);
constexpr auto kDefaultLimit = std::chrono::milliseconds(15000);

int64_t toMs(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

Clock::duration quietOr(int64_t ms) { return ms < 1 ? Clock::duration(kDefaultQuiet) : millis(ms); }
Clock::duration limitOr(int64_t ms) { return ms < 1 ? Clock::duration(kDefaultLimit) : millis(ms); }

}  // namespace

H wait(Server& srv, Request& req, Response& res) {
  res.timing = std::make_shared<StageClock>();
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  int64_t settleMs = 0, timeoutMs = 0;
  bool ignoreBusy = false, gone = false;
  std::string text, tpl;
  double threshold = 0;
  // Unlike every other endpoint, a body that does not decode is no error: what could be read
  // is used, the rest keeps its default. Each member is read on its own so that one member of
  // the wrong type does not hide the others.
  auto body = decode(req);
  if (body.ok() && body->is_object()) {
    const Json& obj = *body;
    Reader(obj).int64("settle_ms", settleMs);
    Reader(obj).int64("timeout_ms", timeoutMs);
    Reader(obj).boolean("ignore_busy", ignoreBusy);
    Reader(obj).text("text", text);
    Reader(obj).text("template", tpl);
    Reader(obj).number("threshold", threshold);
    Reader(obj).boolean("gone", gone);
  }
  auto limit = limitOr(timeoutMs);
  auto remote = sessionRemote(srv, s, req.clientGone(), res.timing.get());
  if (!text.empty() || !tpl.empty()) {
    co_await waitFor(res, *remote, text, tpl, threshold, gone, limit);
    co_return;
  }
  auto r = co_await remote->settle(quietOr(settleMs), limit, ignoreBusy);
  if (remote->abandoned()) co_return;
  Json out = Json::object();
  out["busy"] = remote->busy();
  out["frames"] = r.advance;
  out["settled"] = r.settled;
  out["waited_ms"] = toMs(r.took);
  writeJSON(res, out);
}

task<void> runAct(Response& res, Remote& r, const ActReq& req) {
  auto start = Clock::now();
  Json hits = Json::array();
  InputSink sink = [&r](Json ev) { return r.send(std::move(ev)); };
  for (size_t i = 0; i < req.Inputs.size(); ++i) {
    if (r.abandoned()) co_return;  // nobody waits for the rest
    InputReq in = req.Inputs[i];
    if (in.targeted()) {
      StageClock::Scope t(r.timing, "locate");
      auto loc = co_await locate(r, in);
      if (!loc) {
        writeError(res, errCode(loc.err), loc.err.wrap(strf("inputs[%zu]: ", i)), ErrCode::BadRequest);
        co_return;
      }
      in.X = double(loc->x);
      in.Y = double(loc->y);
      Json h = Json::object();
      h["i"] = i;
      h["via"] = loc->via;
      h["score"] = jsonNumber(round2(loc->score));
      h["x"] = loc->x;
      h["y"] = loc->y;
      h["matched"] = loc->matched;
      h["src"] = loc->src;
      hits.push_back(std::move(h));
    }
    Error sent;
    {
      StageClock::Scope t(r.timing, "send");
      sent = co_await doInputTo(sink, in, r.abandonSignal());
    }
    if (r.abandoned()) co_return;
    if (sent) {
      writeError(res, 400, sent.wrap(strf("inputs[%zu]: ", i)), ErrCode::BadRequest);
      co_return;
    }
    if (in.Delay > 0) {
      StageClock::Scope t(r.timing, "pause");
      co_await r.pause(millis(in.Delay));
    }
  }
  auto st = co_await r.settle(quietOr(req.SettleMs), limitOr(req.TimeoutMs), req.IgnoreBusy);
  if (r.abandoned()) co_return;
  Json out = Json::object();
  out["busy"] = r.busy();
  if (auto f = r.frame()) {
    Json fr = Json::object();
    fr["bytes"] = f->JPEG ? f->JPEG->size() : 0;
    fr["h"] = f->H;
    fr["seq"] = f->Seq;
    fr["w"] = f->W;
    out["frame"] = std::move(fr);
  }
  out["frames"] = st.advance;
  if (!hits.empty()) out["hits"] = std::move(hits);
  out["settled"] = st.settled;
  out["waited_ms"] = toMs(Clock::now() - start);
  writeJSON(res, out);
}

H act(Server& srv, Request& req, Response& res) {
  res.timing = std::make_shared<StageClock>();
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  ActReq a;
  auto body = decode(req);
  if (!body) {
    writeError(res, 400, body.err);
    co_return;
  }
  if (!body->is_null()) {
    const char* prefix = "本文が JSON ではありません: ";
    if (auto e = expectObject(*body, "actReq")) {
      writeErr(res, 400, ErrCode::NotJson, prefix + e.msg);
      co_return;
    }
    Reader r(*body);
    std::optional<Json> inputs;
    r.raw("inputs", inputs).int64("settle_ms", a.SettleMs).int64("timeout_ms", a.TimeoutMs).boolean("ignore_busy", a.IgnoreBusy);
    if (!r.ok()) {
      writeErr(res, 400, ErrCode::NotJson, prefix + r.error().msg);
      co_return;
    }
    if (inputs && !inputs->is_null()) {
      if (!inputs->is_array()) {
        writeErr(res, 400, ErrCode::NotJson,
                 std::string(prefix) + "json: cannot unmarshal " + inputs->type_name() +
                     " into field \"inputs\" of type []inputReq");
        co_return;
      }
      for (const auto& v : *inputs) {
        auto in = inputFromJson(v);
        if (!in) {
          writeErr(res, 400, ErrCode::NotJson, prefix + in.err.msg);
          co_return;
        }
        a.Inputs.push_back(std::move(*in));
      }
    }
  }
  auto remote = sessionRemote(srv, s, req.clientGone(), res.timing.get());
  co_await runAct(res, *remote, a);
}

}  // namespace orvik::api
