// Control state: permissions, peers, statistics, cursor; input; the state map; settling.
#include "core/image.h"
#include "core/text.h"
#include "core/units.h"
#include "viewer/blink.h"
#include "viewer/relay.h"
#include "viewer/session.h"

namespace orvik::viewer {

Json Monitor::toJson() const {
  Json j = Json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["w"] = W;
  j["h"] = H;
  j["primary"] = Primary;
  return j;
}

Json Peer::toJson() const {
  Json j = Json::object();
  j["name"] = Name;
  j["id"] = ID;
  j["since"] = Since;
  j["self"] = Self;
  j["input"] = Input;
  return j;
}

Json Perm::toJson() const {
  Json j = Json::object();
  j["input"] = Input;
  j["clip"] = Clip;
  j["files"] = Files;
  return j;
}


// Sizes are read as 64-bit integers and narrowed with clampInt, since Monitor holds plain ints.
std::vector<Monitor> parseMonitors(const Json& v) {
  std::vector<Monitor> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_object()) continue;
    out.push_back(Monitor{integer(e, "id"), str(e, "name"), clampInt(integer(e, "w")), clampInt(integer(e, "h")),
                          boolOr(e, "primary", false)});
  }
  return out;
}

// A peer without an "input" field counts as allowed to operate; one without "self" counts as
// somebody else.
std::vector<Peer> parsePeers(const Json& v) {
  std::vector<Peer> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_object()) continue;
    out.push_back(Peer{str(e, "name"), str(e, "id"), integer(e, "since"), boolOr(e, "self", false), boolOr(e, "input", true)});
  }
  return out;
}

task<Error> Session::SendInput(Json ev) {
  if (!perm_.Input)
    co_return Error(ErrCode::InputForbidden,
                    "この端末は操作を許可していません(端末側のプロフィール窓で外されています)");
  std::string s = dumpCompact(ev);
  auto rc = rc_;  // keeps the relay alive across the write
  if (!rc) co_return Error("relay closed", ErrKind::Closed);
  // Both iterators point into ev, which lives in this coroutine's frame and is not modified, so
  // they stay valid across the send below.
  auto x = ev.find("x"), y = ev.find("y");
  bool moves = x != ev.end() && y != ev.end() && x->is_number() && y->is_number();
  Error e = co_await rc->send(kKindInput, 0, s);
  // The position is recorded only after a successful write and only for events with numeric x and
  // y. A failed send or a key event leaves the last known pointer as it was.
  if (!e && moves) {
    sentX_ = x->get<int64_t>();
    sentY_ = y->get<int64_t>();
    sentAt_ = Clock::now();
  }
  co_return e;
}

Session::PointerPos Session::Pointer() const {
  // A default time_point means "never": with neither a report nor a sent position, known stays
  // false. On equal times the device's report wins.
  if (cursorAt_ == Clock::time_point{} && sentAt_ == Clock::time_point{}) return {};
  if (cursorAt_ >= sentAt_) return {cursorX_, cursorY_, true};
  return {sentX_, sentY_, true};
}

bool Session::Busy() const { return cursorSh_ == "busy" || cursorSh_ == "loading"; }

// Waits until no frame has counted as activity for `quiet`, and the device is not busy unless
// ignoreBusy is set. With quiet 500 ms and limit 3 s, a single counting frame at 200 ms gives a
// settled result at about 700 ms. Reaching the limit or firing `abandon` gives settled = false,
// with the time and advance so far.
task<SettleResult> Session::Settle(Clock::duration quiet, Clock::duration limit, bool ignoreBusy,
                                   std::shared_ptr<OnceSignal> abandon) {
  auto self = shared_from_this();
  auto start = Clock::now();
  uint32_t b = frameSeq_;
  uint32_t c = b;
  // The quiet period runs from the last frame that counted as activity: a blinking caret's
  // frames are counted in `advance` but do not hold the wait open (viewer/blink.h).
  auto quietFrom = start;
  // One filter serves the whole wait, because it judges each frame against what it saw before; the
  // pool jobs share it by pointer and run one after another.
  auto filter = std::make_shared<BlinkFilter>();
  FramePtr first = frame_;
  bool primed = false;
  for (;;) {
    auto now = Clock::now();
    // The limit is tested before the quiet period, so a quiet period as long as the limit ends
    // unsettled.
    auto left = limit - (now - start);
    if (left <= Clock::duration::zero() || (abandon && abandon->fired())) break;
    if (now - quietFrom >= quiet) {
      if (ignoreBusy || !Busy()) co_return SettleResult{true, Clock::now() - start, c - b};
      // The cursor shape is polled here rather than awaited. Frames that arrive during the pause
      // are not lost: c is unchanged, so the next WaitFrame returns the latest of them at once.
      if (abandon) co_await waitAnyOf(deadlineAfter(std::chrono::milliseconds(150)), &abandon->notifier());
      else co_await sleepFor(std::chrono::milliseconds(150));
      quietFrom = Clock::now();  // busy: a whole quiet period again
      continue;
    }
    // Sleeps to the end of the quiet period or of the limit, whichever is nearer: quiet 500 ms
    // with 200 ms gone and 1 s left waits 300 ms.
    auto wait = std::min(quiet - (now - quietFrom), left);
    auto f = co_await WaitFrame(c, wait, abandon);
    // On a timeout WaitFrame returns the frame already seen, or null, so only a higher number is
    // news. Frames that were passed over count too: going from 10 to 13 adds 3 to advance.
    if (f && f->Seq > c) {
      c = f->Seq;
      // `prime` is captured before primed is set, so the first new frame alone also loads the
      // starting picture. A screen that never changes therefore costs no decoding.
      auto judge = [filter, first, f, prime = !primed]() {
        auto pic = [](const FramePtr& fr) {
          // A missing or undecodable frame is passed to the filter as an empty image instead of
          // ending the wait.
          if (!fr || !fr->JPEG) return Image{};
          auto img = decodeImage(*fr->JPEG);
          return img ? std::move(*img) : Image{};
        };
        if (prime) filter->start(pic(first));
        return filter->counts(pic(f));
      };
      primed = true;
      // Decoding goes to the pool to keep the loop free. The quiet period restarts when the
      // verdict is in, not when the frame arrived.
      if (co_await offloadCpu(std::move(judge))) quietFrom = Clock::now();
    }
  }
  co_return SettleResult{false, Clock::now() - start, c - b};
}

// A device message decoded as generic JSON is written like every map of the API: keys in
// ascending order at every depth.
static Json sortKeysDeep(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    // Children are sorted before their parent; array elements keep their order, only the objects
    // inside them are sorted.
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sortKeysDeep(it.value());
    return sortKeys(std::move(out));
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (auto& e : v) out.push_back(sortKeysDeep(e));
    return out;
  }
  return v;
}

// "error", "frame" and "stats" appear only when there is something to report, so a reader must not
// expect them.
Json Session::State() const {
  Json j = Json::object();
  j["sid"] = sid_;
  j["device"] = opt_.Device;
  j["name"] = hostName_;
  j["platform"] = platform_;
  j["authed"] = authed_;
  j["closed"] = closed_;
  j["since"] = startedUnix_;
  j["viewer_name"] = opt_.Name;
  j["transport"] = "relay";
  Json mons = Json::array();
  for (const auto& m : monitors_) mons.push_back(m.toJson());
  j["monitors"] = std::move(mons);
  Json ps = Json::array();
  for (const auto& p : peers_) ps.push_back(p.toJson());
  j["peers"] = std::move(ps);
  j["perm"] = sortKeys(perm_.toJson());  // maps of the answer: keys in ascending order
  Json cur = Json::object();
  cur["x"] = cursorX_;
  cur["y"] = cursorY_;
  cur["shape"] = cursorSh_;
  j["cursor"] = sortKeys(std::move(cur));
  if (!failed_.empty()) j["error"] = failed_;
  if (frame_) {
    Json f = Json::object();
    f["seq"] = frame_->Seq;
    f["w"] = frame_->W;
    f["h"] = frame_->H;
    f["age_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - frame_->At).count();
    f["bytes"] = frame_->JPEG ? frame_->JPEG->size() : 0;
    j["frame"] = sortKeys(std::move(f));
  }
  // The statistics are the device's own JSON with nesting unknown here, hence the deep sort.
  if (stats_) j["stats"] = sortKeysDeep(*stats_);
  return sortKeys(std::move(j));
}

}  // namespace orvik::viewer
