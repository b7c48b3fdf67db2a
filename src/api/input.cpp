/*
 * Turns one input description into timed device messages and writes the endpoint's answer. A
 * request is decoded into an InputReq; a targeted one is located first and takes the found
 * position as its x and y, then doInputTo sends the messages through an InputSink. Sessions and
 * remotes differ only in that sink, so message order and pauses are kept in one place. A caller's
 * leaving is noticed during the pauses, and whatever is held is released before the input ends.
 */
#include "api/input.h"

#include "api/actions.h"
#include "api/error_codes.h"
#include "api/server.h"
#include "viewer/session.h"
#include "vision/text_search.h"

namespace orvik::api {

bool InputReq::targeted() const { return !Template.empty() || (!Text.empty() && Type != "text"); }

void InputReq::read(Reader& r) {
  r.text("type", Type)
      .optNumber("x", X)
      .optNumber("y", Y)
      .int64("button", Button)
      .number("dx", DX)
      .number("dy", DY)
      .text("code", Code)
      .textList("codes", Codes)
      .text("text", Text)
      .int64("delay_ms", Delay)
      .text("template", Template)
      .boolean("exact", Exact)
      .number("threshold", Threshold);
}

Result<InputReq> inputFromJson(const Json& v) {
  InputReq in;
  if (auto e = expectObject(v, "inputReq")) return e;
  // A null value yields the defaults; their empty Type is what doInputTo refuses later.
  if (v.is_null()) return in;
  Reader r(v);
  in.read(r);
  if (!r.ok()) return r.error();
  return in;
}

namespace {

// Builds an event message; keys come out sorted like every map this program writes.
Json event(const char* t, const InputReq& in, bool withButton, bool withPos) {
  Json m = Json::object();
  if (withButton) m["b"] = in.Button;
  m["t"] = t;
  if (withPos) {
    // Positions are whole pixels on the device: the request's floats truncated toward zero.
    if (in.X) m["x"] = truncToInt(*in.X);
    // An absent coordinate is left out of the message rather than sent as 0, which would be a real
    // position.
    if (in.Y) m["y"] = truncToInt(*in.Y);
  }
  return m;
}

// One press and release of the button, as a device recognises a click. The button goes up
// even when the caller leaves while it is down.
task<Error> press(const InputSink& send, const InputReq& in, OnceSignal* gone) {
  if (auto e = co_await send(event("md", in, true, true))) co_return e;
  // The outcome is kept instead of returning here, so the button still goes up after the caller
  // has left.
  bool stay = co_await inputPause(kPressPause, gone);
  if (auto e = co_await send(event("mu", in, true, true))) co_return e;
  co_return stay ? Error() : Error(kCallerLeft);
}

}  // namespace

Json keyEvent(const char* t, const std::string& code) {
  Json m = Json::object();
  m["code"] = code;
  m["t"] = t;
  return m;
}

task<bool> inputPause(Clock::duration d, OnceSignal* gone) {
  if (!gone) {
    co_await sleepFor(d);
    co_return true;
  }
  // A signal that fired earlier skips the wait, so held keys are released without delay.
  if (gone->fired()) co_return false;
  co_await waitAnyOf(deadlineAfter(d), &gone->notifier());
  // Either the deadline or the signal may have ended the wait, so the signal itself is asked
  // again.
  co_return !gone->fired();
}

task<Error> doInputTo(const InputSink& send, const InputReq& in, OnceSignal* gone) {
  const std::string& t = in.Type;
  if (t.empty()) co_return Error(ErrCode::MissingMember, "type が要ります");
  // One coordinate is enough for a move, which then carries that one alone. With neither, a click
  // sends no move and presses where the pointer is.
  bool hasPos = in.X.has_value() || in.Y.has_value();
  if (t == "move") co_return co_await send(event("mm", in, false, true));
  if (t == "down") co_return co_await send(event("md", in, true, true));
  if (t == "up") co_return co_await send(event("mu", in, true, true));
  if (t == "click" || t == "dblclick") {
    if (hasPos) {
      if (auto e = co_await send(event("mm", in, false, true))) co_return e;
      if (!co_await inputPause(kMovePause, gone)) co_return Error(kCallerLeft);
    }
    if (auto e = co_await press(send, in, gone)) co_return e;
    if (t == "click") co_return Error();
    // Nothing is held between the two clicks, so leaving here needs no release. A double click
    // with a position pauses 30 + 40 + 60 + 40 = 170 ms in all.
    if (!co_await inputPause(kClickGap, gone)) co_return Error(kCallerLeft);
    co_return co_await press(send, in, gone);
  }
  if (t == "scroll") {
    Json m = Json::object();
    m["dx"] = jsonNumber(in.DX);  // whole amounts print as integers
    m["dy"] = jsonNumber(in.DY);
    m["t"] = "wh";
    if (in.X) m["x"] = truncToInt(*in.X);
    if (in.Y) m["y"] = truncToInt(*in.Y);
    co_return co_await send(std::move(m));
  }
  if (t == "key") {
    if (in.Code.empty()) co_return Error(ErrCode::MissingMember, "code が要ります(例 Enter, KeyA)");
    if (auto e = co_await send(keyEvent("kd", in.Code))) co_return e;
    bool stay = co_await inputPause(kKeyPause, gone);
    if (auto e = co_await send(keyEvent("ku", in.Code))) co_return e;
    co_return stay ? Error() : Error(kCallerLeft);
  }
  if (t == "keys") {
    if (in.Codes.empty()) co_return Error(ErrCode::MissingMember, "codes が要ります(例 [\"ControlLeft\",\"KeyC\"])");
    // Counts the keys that went down, so only those are released. For ControlLeft, KeyC: if the
    // caller leaves in the first pause, down is 1 and only ControlLeft goes up.
    size_t down = 0;
    bool stay = true;
    while (stay && down < in.Codes.size()) {
      if (auto e = co_await send(keyEvent("kd", in.Codes[down]))) co_return e;
      ++down;
      stay = co_await inputPause(kKeyPause, gone);
    }
    // Releases in reverse, so a modifier pressed first goes up last. The test reads i before
    // lowering it: from 2 the body sees 1, then 0, and the unsigned i is never used after
    // wrapping.
    for (size_t i = down; i-- > 0;)
      if (auto e = co_await send(keyEvent("ku", in.Codes[i]))) co_return e;
    co_return stay ? Error() : Error(kCallerLeft);
  }
  if (t == "text") {
    if (in.Text.empty()) co_return Error(ErrCode::MissingMember, "text が空です");
    Json m = Json::object();
    m["s"] = in.Text;
    m["t"] = "text";
    co_return co_await send(std::move(m));
  }
  if (t == "cad") {
    Json m = Json::object();
    m["t"] = "cad";
    co_return co_await send(std::move(m));
  }
  co_return Error(ErrCode::UnknownInputType, "知らない type です: " + t);
}

task<Error> doInput(viewer::Session& s, const InputReq& in) {
  // The sink holds this pointer, which keeps the session alive across the pauses.
  auto self = s.shared_from_this();
  InputSink sink = [self](Json ev) { return self->SendInput(std::move(ev)); };
  co_return co_await doInputTo(sink, in);
}

// The description is taken by value because the located position is written into it; the response
// and the remote must outlive the coroutine.
task<void> runInput(Response& res, Remote& r, InputReq in) {
  std::optional<Location> loc;
  if (in.targeted()) {
    StageClock::Scope t(r.timing, "locate");
    auto found = co_await locate(r, in);
    if (!found) {
      writeError(res, errCode(found.err), found.err, ErrCode::BadRequest);
      co_return;
    }
    loc = *found;
    in.X = double(loc->x);
    in.Y = double(loc->y);
  }
  InputSink sink = [&r](Json ev) { return r.send(std::move(ev)); };
  Error sent;
  {
    StageClock::Scope t(r.timing, "send");
    sent = co_await doInputTo(sink, in, r.abandonSignal());
  }
  // Asked before looking at the send error, since an input cut short also returns one and nothing
  // is written for a caller who left.
  if (r.abandoned()) co_return;
  if (sent) {
    writeError(res, 400, sent, ErrCode::BadRequest);
    co_return;
  }
  Json out = Json::object();
  out["ok"] = true;
  if (loc) putLocation(out, *loc);
  writeJSON(res, sortKeys(std::move(out)));
}

H input(Server& srv, Request& req, Response& res) {
  res.timing = std::make_shared<StageClock>();
  auto s = co_await srv.find(req, res);
  if (!s) co_return;
  InputReq in;
  if (auto e = decodeInto(req, [&](Reader& r) { in.read(r); })) {
    writeError(res, 400, e);
    co_return;
  }
  // The remote gets a bare pointer to the stage clock, which the response owns, and stays in this
  // frame until runInput is done.
  auto remote = sessionRemote(srv, s, req.clientGone(), res.timing.get());
  co_await runInput(res, *remote, std::move(in));
}

}  // namespace orvik::api
