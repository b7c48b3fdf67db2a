// Waiting for the screen (to settle, or for a target) and action batches: inputs, then a
// settle wait, answered in one round trip.
#include "api/actions.h"
#include "api/server.h"
#include "core/text.h"
#include "vision/text_search.h"

namespace orvik::api {

namespace {

// The quiet time and the time limit used when a request gives none; wait and performAct share
// both.
constexpr auto kDefaultQuiet = std::chrono::milliseconds(600);
constexpr auto kDefaultLimit = std::chrono::milliseconds(15000);

int64_t toMs(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Anything below 1 counts as not given, so the shortest explicit wait is 1 ms: 0 and -5 give 600
// ms here and 15000 ms in limitOr, while 250 is taken as 250 ms.
Clock::duration quietOr(int64_t ms) { return ms < 1 ? Clock::duration(kDefaultQuiet) : millis(ms); }
Clock::duration limitOr(int64_t ms) { return ms < 1 ? Clock::duration(kDefaultLimit) : millis(ms); }

}  // namespace

// Serves two kinds of wait. A non-empty text or template hands the response to waitFor, which is
// the only user of threshold and gone; otherwise the screen is left to settle, and only then do
// settle_ms and ignore_busy count. The time limit applies to both.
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
  // The remote gets a raw pointer to the StageClock that res.timing owns, so res.timing has to be
  // set before this and left alone while the remote is in use.
  auto remote = sessionRemote(srv, s, req.clientGone(), res.timing.get());
  if (!text.empty() || !tpl.empty()) {
    co_await waitFor(res, *remote, text, tpl, threshold, gone, limit);
    co_return;
  }
  auto r = co_await remote->settle(quietOr(settleMs), limit, ignoreBusy);
  // Once the client has gone there is nobody to answer, so the response stays unwritten.
  if (remote->abandoned()) co_return;
  Json out = Json::object();
  out["busy"] = remote->busy();
  out["frames"] = r.advance;
  out["settled"] = r.settled;
  out["waited_ms"] = toMs(r.took);
  writeJSON(res, out);
}

Json ActHit::toJson() const {
  Json h = Json::object();
  h["i"] = i;
  h["via"] = via;
  h["score"] = jsonNumber(round2(score));
  h["x"] = x;
  h["y"] = y;
  h["matched"] = matched;
  h["src"] = src;
  return h;
}

// Sends the inputs in order and stops at the first failure; what was already sent is not undone.
// It writes no response: the caller must look at abandoned first, then failedAt, and may read the
// frame and settle fields only when neither is set.
task<ActRun> performAct(Remote& r, const ActReq& req) {  // NOLINT(*-reference-coroutine-parameters): awaited at once
  auto start = Clock::now();
  ActRun run;
  InputSink sink = [&r](Json ev) { return r.send(std::move(ev)); };
  for (size_t i = 0; i < req.Inputs.size(); ++i) {
    if (r.abandoned()) {  // nobody waits for the rest
      run.abandoned = true;
      co_return run;
    }
    // A copy, because req is const and a located target replaces X and Y below.
    InputReq in = req.Inputs[i];
    if (in.targeted()) {
      StageClock::Scope t(r.timing, "locate");
      // Each target is looked up when its turn comes, after the earlier inputs and their delays,
      // and not for the whole batch up front.
      auto loc = co_await locate(r, in);
      if (!loc) {
        run.failedAt = i;
        run.status = errCode(loc.err);
        run.err = std::move(loc.err);
        co_return run;
      }
      in.X = double(loc->x);
      in.Y = double(loc->y);
      // Keeps the input's own index, since hits can be fewer than inputs: with inputs 0 and 2
      // targeted out of three, the hits carry i 0 and 2.
      run.hits.push_back(ActHit{i, loc->via, loc->score, loc->x, loc->y, loc->matched, loc->src});
    }
    Error sent;
    {
      // The inner block ends the "send" stage before the checks and the pause that follow.
      StageClock::Scope t(r.timing, "send");
      sent = co_await doInputTo(sink, in, r.abandonSignal());
    }
    // Tested ahead of the send error, so that a send that fails after the client left counts as
    // abandoned and not as a 400.
    if (r.abandoned()) {
      run.abandoned = true;
      co_return run;
    }
    if (sent) {
      run.failedAt = i;
      run.status = 400;
      run.err = std::move(sent);
      co_return run;
    }
    // A delay on the last input is honoured too, ahead of the settle wait.
    if (in.Delay > 0) {
      StageClock::Scope t(r.timing, "pause");
      co_await r.pause(millis(in.Delay));
    }
  }
  // Reached with an empty input list as well, which makes such a batch a plain settle wait.
  auto st = co_await r.settle(quietOr(req.SettleMs), limitOr(req.TimeoutMs), req.IgnoreBusy);
  if (r.abandoned()) {
    run.abandoned = true;
    co_return run;
  }
  run.busy = r.busy();
  run.frame = r.frame();
  run.frames = st.advance;
  run.settled = st.settled;
  // Counts from the start of the batch, so locating, sending and pauses are included; wait reports
  // only the time settle took.
  run.waitedMs = toMs(Clock::now() - start);
  co_return run;
}

// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once by the route and the tests
task<void> runAct(Response& res, Remote& r, const ActReq& req) {
  ActRun run = co_await performAct(r, req);
  if (run.abandoned) co_return;
  // Tests whether an index is present, not its value: a failure of the first input is reported
  // with the prefix "inputs[0]: ".
  if (run.failedAt) {
    writeError(res, run.status, run.err.wrap(strf("inputs[%zu]: ", *run.failedAt)), ErrCode::BadRequest);
    co_return;
  }
  Json out = Json::object();
  out["busy"] = run.busy;
  if (const auto& f = run.frame) {
    Json fr = Json::object();
    fr["bytes"] = f->JPEG ? f->JPEG->size() : 0;
    fr["h"] = f->H;
    fr["seq"] = f->Seq;
    fr["w"] = f->W;
    out["frame"] = std::move(fr);
  }
  out["frames"] = run.frames;
  if (!run.hits.empty()) {
    Json hits = Json::array();
    for (const auto& h : run.hits) hits.push_back(h.toJson());
    out["hits"] = std::move(hits);
  }
  out["settled"] = run.settled;
  out["waited_ms"] = run.waitedMs;
  writeJSON(res, out);
}

// Builds the whole request or fails. A null body is valid and yields the defaults with no inputs.
// Unlike in wait, a member of the wrong type rejects the request.
Result<ActReq> actFromJson(const Json& body) {
  ActReq a;
  if (body.is_null()) return a;
  const char* prefix = "本文が JSON ではありません: ";
  if (auto e = expectObject(body, "actReq")) return Error(ErrCode::NotJson, prefix + e.msg);
  Reader r(body);
  std::optional<Json> inputs;
  r.raw("inputs", inputs)
      .int64("settle_ms", a.SettleMs)
      .int64("timeout_ms", a.TimeoutMs)
      .boolean("ignore_busy", a.IgnoreBusy);
  if (!r.ok()) return Error(ErrCode::NotJson, prefix + r.error().msg);
  // A missing "inputs" and an explicit null both leave the list empty; any other non-array is an
  // error.
  if (inputs && !inputs->is_null()) {
    if (!inputs->is_array())
      return Error(ErrCode::NotJson, std::string(prefix) + "json: cannot unmarshal " + inputs->type_name() +
                                         " into field \"inputs\" of type []inputReq");
    // One bad element rejects the batch before anything is sent, because act parses the full body
    // before it makes the remote.
    for (const auto& v : *inputs) {
      auto in = inputFromJson(v);
      if (!in) return Error(ErrCode::NotJson, prefix + in.err.msg);
      a.Inputs.push_back(std::move(*in));
    }
  }
  return a;
}

H act(Server& srv, Request& req, Response& res) {
  res.timing = std::make_shared<StageClock>();
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  auto body = decode(req);
  if (!body) {
    writeError(res, 400, body.err);
    co_return;
  }
  auto a = actFromJson(*body);
  if (!a) {
    writeError(res, 400, a.err);
    co_return;
  }
  // The remote and the parsed request live in this coroutine's frame until runAct ends, which its
  // reference parameters depend on.
  auto remote = sessionRemote(srv, s, req.clientGone(), res.timing.get());
  co_await runAct(res, *remote, *a);
}

}  // namespace orvik::api
