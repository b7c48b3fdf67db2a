/*
 * Turns a JSON request of pointer, key, wait and picture actions into input for a live session,
 * then reports whether the screen settled and, if asked, adds a picture. The route decodes the
 * body and runComputer works in a fixed order: options, the coordinate space, element references,
 * steps, sending, settling, picture. Each reading stage needs what the one before it found. The
 * steps are parsed completely before the first is sent, so a malformed list sends no input.
 * Parsing turns coordinates into device pixels at once, and answers are mapped back. Once the
 * caller has gone, the run ends without an answer.
 */
#include "api/computer.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "api/actions.h"
#include "api/candidates.h"
#include "api/element_refs.h"
#include "api/error_codes.h"
#include "api/keys.h"
#include "api/registry.h"
#include "api/scaled.h"
#include "api/server.h"
#include "core/text.h"
#include "viewer/session.h"
#include "vision/text_search.h"

namespace orvik::api {

// ---- model space ----

namespace {

// Multiplies before dividing: 640 of a 1280-wide picture is 640 * 1920 / 1280 = 960 on a 1920-wide
// frame. The model size must not be 0, which parseComputerOptions ensures.
double scaleAxis(double v, int model, int frame) { return std::round(v * double(frame) / double(model)); }

// For points, which must lie on a pixel: 1280 of 1280 maps to 1920 and is pulled back to 1919, the
// last column. The inner max keeps the upper bound from going below 0.
double mapAxis(double v, int model, int frame) {
  return std::clamp(scaleAxis(v, model, frame), 0.0, double(std::max(frame - 1, 0)));
}

// For the edges of a box, which may lie just past the last pixel: 1280 of 1280 stays 1920, so a
// box over the full width loses no column.
double mapEdge(double v, int model, int frame) {
  return std::clamp(scaleAxis(v, model, frame), 0.0, double(std::max(frame, 0)));
}

// Device pixels as given, kept on the frame (or, before the first frame, within the largest
// screen there is), so that no coordinate beyond it reaches the device.
double keepAxis(double v, int frame) {
  return std::clamp(v, 0.0, frame > 0 ? double(frame - 1) : double(kMaxCoord));
}

// The inverse of scaleAxis, 960 * 1280 / 1920 = 640. Without a frame size the value comes back
// unchanged, which also avoids dividing by 0.
int64_t unmapAxis(int64_t v, int model, int frame) {
  if (frame <= 0) return v;
  return std::llround(double(v) * double(model) / double(frame));
}

}  // namespace

// Without a screen in the request the model speaks device pixels: input is then just clamped, and
// output passes unchanged.
double Space::toDeviceX(double x) const { return mapped ? mapAxis(x, screenW, frameW) : keepAxis(x, frameW); }
double Space::toDeviceY(double y) const { return mapped ? mapAxis(y, screenH, frameH) : keepAxis(y, frameH); }
int64_t Space::toModelX(int64_t x) const { return mapped ? unmapAxis(x, screenW, frameW) : x; }
int64_t Space::toModelY(int64_t y) const { return mapped ? unmapAxis(y, screenH, frameH) : y; }

// Both edges are mapped and the size is their difference, so boxes that touch in the model's
// picture still touch on the device. From 1280 to 1920, x 1 with w 1 covers 2 to 3 and x 2 with w
// 1 covers 3 to 5. A size is at least 1, even when both edges round to the same pixel.
Rect Space::rectToDevice(const Rect& m) const {
  if (!mapped) return m;
  Rect r;
  r.x = int64_t(mapEdge(double(m.x), screenW, frameW));
  r.y = int64_t(mapEdge(double(m.y), screenH, frameH));
  r.w = std::max<int64_t>(1, int64_t(mapEdge(double(m.x + m.w), screenW, frameW)) - r.x);
  r.h = std::max<int64_t>(1, int64_t(mapEdge(double(m.y + m.h), screenH, frameH)) - r.y);
  return r;
}

// Keeps the fraction so that the way back hits the same pixel. With 1920 to 1280, device x 961
// becomes 640.667 and maps back to 961; rounded to 641 it would come back as 962.
Point Space::toModelExact(int x, int y) const {
  auto axis = [this](int v, int model, int frame) {
    return mapped && frame > 0 ? double(v) * double(model) / double(frame) : double(v);
  };
  return Point{axis(x, screenW, frameW), axis(y, screenH, frameH)};
}

// Sizes come from the mapped edges, as in rectToDevice: with 1920 to 1280, x 2 and w 2 give edges
// 1 and 3, so w stays 2, where scaling w alone would give 1. The device x and y are saved first
// because the members are overwritten. Members that are absent are not added.
void Space::boxToModel(Json& o) const {
  if (!mapped || !o.is_object()) return;
  int64_t x0 = o.value("x", int64_t(0)), y0 = o.value("y", int64_t(0));
  if (o.contains("w") && o["w"].is_number()) o["w"] = toModelX(x0 + o["w"].get<int64_t>()) - toModelX(x0);
  if (o.contains("h") && o["h"].is_number()) o["h"] = toModelY(y0 + o["h"].get<int64_t>()) - toModelY(y0);
  if (o.contains("x") && o["x"].is_number()) o["x"] = toModelX(x0);
  if (o.contains("y") && o["y"].is_number()) o["y"] = toModelY(y0);
  if (o.contains("cx") && o["cx"].is_number()) o["cx"] = toModelX(o["cx"].get<int64_t>());
  if (o.contains("cy") && o["cy"].is_number()) o["cy"] = toModelY(o["cy"].get<int64_t>());
}

// ---- reading the actions ----

namespace {

using Op = Step::Op;

// Whatever is wrong in the request itself is answered with status 400; failures of the device or
// session build their ComputerError with a status of their own.
ComputerError bad(ErrCode code, std::string msg) { return ComputerError{400, code, std::move(msg)}; }
ComputerError missing(const std::string& what) { return bad(ErrCode::MissingMember, what + " が要ります"); }

// A null member counts as absent, so "x": null is the same as leaving x out. The pointer leads
// into o and is good until o is changed.
const Json* get(const Json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

// An optional number member; a value of another type is refused.
std::optional<ComputerError> number(const Json& o, const char* name, std::optional<double>& out) {
  const Json* v = get(o, name);
  if (!v) return std::nullopt;
  if (!v->is_number()) return bad(ErrCode::BadRequest, std::string(name) + " は数です");
  out = v->get<double>();
  // The clamps and integer casts that follow rely on this: NaN passes through std::clamp, and
  // casting it to an integer is undefined.
  if (!std::isfinite(*out)) return bad(ErrCode::BadRequest, std::string(name) + " は有限の数です");
  return std::nullopt;
}

// An empty string is handed on as given; the actions that need text test for it themselves.
std::optional<ComputerError> string(const Json& o, const char* name, std::optional<std::string>& out) {
  const Json* v = get(o, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) return bad(ErrCode::BadRequest, std::string(name) + " は文字列です");
  out = v->get<std::string>();
  return std::nullopt;
}

// [x, y] as the computer tool writes it.
std::optional<ComputerError> pair(const Json& o, const char* name, const Space& sp, std::optional<Point>& out) {
  const Json* v = get(o, name);
  if (!v) return std::nullopt;
  // Type and length are tested first, so that the two elements can be read without going out of
  // range.
  if (!v->is_array() || v->size() != 2 || !(*v)[0].is_number() || !(*v)[1].is_number())
    return bad(ErrCode::BadRequest, std::string(name) + " は [x, y] の 2 つの数です");
  double x = (*v)[0].get<double>(), y = (*v)[1].get<double>();
  if (!std::isfinite(x) || !std::isfinite(y)) return bad(ErrCode::BadRequest, std::string(name) + " は有限の数です");
  // Mapped while parsing, so a Step holds device pixels and the sending code needs no Space.
  out = Point{sp.toDeviceX(x), sp.toDeviceY(y)};
  return std::nullopt;
}

// "x" and "y" members as the computer action writes them.
std::optional<ComputerError> xy(const Json& o, const Space& sp, std::optional<Point>& out, bool required) {
  std::optional<double> x, y;
  if (auto e = number(o, "x", x)) return e;
  if (auto e = number(o, "y", y)) return e;
  if (!x || !y) {
    if (required) return missing(!x ? "x" : "y");
    return std::nullopt;
  }
  out = Point{sp.toDeviceX(*x), sp.toDeviceY(*y)};
  return std::nullopt;
}

// When the member is absent and not required, out keeps its value, which is how "wait" gets its
// default of one second. The range is checked before the cast, so the conversion to clock ticks
// cannot overflow on a huge number.
std::optional<ComputerError> duration(const Json& o, Clock::duration& out, bool required) {
  std::optional<double> d;
  if (auto e = number(o, "duration", d)) return e;
  if (!d) {
    if (required) return missing("duration");
    return std::nullopt;
  }
  if (*d < 0 || *d > kMaxDurationSec)
    return bad(ErrCode::BadRequest, strf("duration は 0 から %g 秒までです", kMaxDurationSec));
  out = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*d));
  return std::nullopt;
}

// Modifier keys written as a chord ("shift", "ctrl+alt").
std::optional<ComputerError> chordMods(const std::string& chord, std::vector<std::string>& out) {
  auto c = chordCodes(chord);
  if (!c) return bad(ErrCode::UnknownKey, c.err.msg);
  out = std::move(*c);
  return std::nullopt;
}

// Key names as a list (["CTRL", "A"]): one chord.
std::optional<ComputerError> keyList(const Json& o, const char* name, std::vector<std::string>& out, bool required) {
  const Json* v = get(o, name);
  if (!v) {
    if (required) return bad(ErrCode::MissingMember, std::string(name) + " が要ります(例 [\"CTRL\",\"A\"])");
    return std::nullopt;
  }
  if (!v->is_array()) return bad(ErrCode::BadRequest, std::string(name) + " はキーの名前の配列です");
  out.clear();
  for (const auto& k : *v) {
    if (!k.is_string()) return bad(ErrCode::BadRequest, std::string(name) + " はキーの名前の配列です");
    auto codes = keyCodes(k.get<std::string>());
    if (codes.empty()) return bad(ErrCode::UnknownKey, unknownKeyMessage(k.get<std::string>()));
    // One name may stand for several codes. A code already in the chord is skipped, so
    // ["CTRL","CTRL"] equals ["CTRL"] and a key goes down and up once.
    for (auto& c : codes)
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  // An empty list is fine for optional modifiers but not for a keypress, which would otherwise
  // become a chord without keys.
  if (required && out.empty())
    return bad(ErrCode::MissingMember, std::string(name) + " が要ります(例 [\"CTRL\",\"A\"])");
  return std::nullopt;
}

// The computer tool input: {"action": "left_click", "coordinate": [x, y], ...}.
std::optional<ComputerError> toolStep(const Json& o, const Space& sp, Step& st) {
  std::optional<std::string> action, text, key, dir;
  // These members are checked whatever the action is, so a screenshot with a number as "text" is
  // refused too.
  if (auto e = string(o, "action", action)) return e;
  if (auto e = string(o, "text", text)) return e;
  if (auto e = string(o, "key", key)) return e;
  std::optional<Point> at, start;
  if (auto e = pair(o, "coordinate", sp, at)) return e;
  if (auto e = pair(o, "start_coordinate", sp, start)) return e;
  // Not empty here: oneStep comes this way after it has seen that "action" is a string.
  const std::string& a = *action;
  // Modifiers held during a click or scroll: "key", or "text" as earlier tool versions send them.
  auto mods = [&]() -> std::optional<ComputerError> {
    // A "key" that is present wins even when it is empty: with key "" and text "shift" no modifier
    // is held.
    const std::optional<std::string>& m = key ? key : text;
    if (m && !m->empty()) return chordMods(*m, st.mods);
    return std::nullopt;
  };
  auto needAt = [&]() -> std::optional<ComputerError> {
    if (!at) return bad(ErrCode::MissingMember, "coordinate が要ります([x, y])");
    return std::nullopt;
  };
  if (a == "key") {
    st.op = Op::Key;
    if (!text || text->empty()) return missing("text");
    // The text may hold several chords to be pressed one after another; their number is bounded
    // because each one costs key events and pauses.
    auto seq = chordSequence(*text);
    if (!seq) return bad(ErrCode::UnknownKey, seq.err.msg);
    if (seq->size() > size_t(kMaxChords))
      return bad(ErrCode::BadRequest, strf("text のキーの組は %d 個までです", kMaxChords));
    st.chords = std::move(*seq);
  } else if (a == "hold_key") {
    st.op = Op::HoldKey;
    if (!text || text->empty()) return missing("text");
    auto c = chordCodes(*text);
    if (!c) return bad(ErrCode::UnknownKey, c.err.msg);
    // Exactly one chord, which sendStep takes with front().
    st.chords = {std::move(*c)};
    if (auto e = duration(o, st.pause, true)) return e;
  } else if (a == "type") {
    st.op = Op::Type;
    if (!text || text->empty()) return missing("text");
    st.text = *text;
  } else if (a == "cursor_position") {
    st.op = Op::Cursor;
  } else if (a == "mouse_move") {
    st.op = Op::Move;
    if (auto e = needAt()) return e;
    st.at = at;
  } else if (a == "left_mouse_down" || a == "left_mouse_up") {
    st.op = a == "left_mouse_down" ? Op::Down : Op::Up;
    // Without a coordinate the point stays empty and the event carries no position, so the button
    // acts where the pointer is. The click actions below treat it the same way.
    st.at = at;
  } else if (a == "left_click" || a == "right_click" || a == "middle_click" || a == "double_click" ||
             a == "triple_click") {
    st.op = Op::Click;
    // Button numbers are 0 left, 1 middle and 2 right. Double and triple clicks differ from a
    // single one in the count alone.
    st.button = a == "right_click" ? 2 : a == "middle_click" ? 1 : 0;
    st.count = a == "double_click" ? 2 : a == "triple_click" ? 3 : 1;
    st.at = at;
    if (auto e = mods()) return e;
  } else if (a == "left_click_drag") {
    st.op = Op::Drag;
    if (auto e = needAt()) return e;
    st.at = start;  // absent: the press happens where the pointer is
    // The path holds where the pointer goes after the press; this form of drag has the end point
    // only.
    st.path = {*at};
    if (auto e = mods()) return e;
  } else if (a == "scroll") {
    st.op = Op::Scroll;
    if (auto e = string(o, "scroll_direction", dir)) return e;
    if (!dir) return missing("scroll_direction");
    std::optional<double> amount;
    if (auto e = number(o, "scroll_amount", amount)) return e;
    // Three notches when no amount is given. The direction supplies the sign, up and left being
    // negative, so a negative amount is refused rather than turning the scroll round.
    double n = amount ? *amount : 3;
    if (n < 0 || n > 1000) return bad(ErrCode::BadRequest, "scroll_amount は 0 から 1000 までです");
    if (*dir == "up") st.dy = -n;
    else if (*dir == "down") st.dy = n;
    else if (*dir == "left") st.dx = -n;
    else if (*dir == "right") st.dx = n;
    else return bad(ErrCode::BadRequest, "scroll_direction は up, down, left, right のどれかです: " + *dir);
    st.at = at;
    if (auto e = mods()) return e;
  } else if (a == "wait") {
    st.op = Op::Wait;
    // Set before reading the member, which replaces it when given.
    st.pause = std::chrono::seconds(1);
    if (auto e = duration(o, st.pause, false)) return e;
  } else if (a == "screenshot") {
    st.op = Op::Screenshot;
  } else if (a == "zoom") {
    st.op = Op::Zoom;
    const Json* r = get(o, "region");
    if (!r) return bad(ErrCode::MissingMember, "region が要ります([x0, y0, x1, y1])");
    if (!r->is_array() || r->size() != 4) return bad(ErrCode::BadRequest, "region は [x0, y0, x1, y1] の 4 つの数です");
    double v[4];
    for (int i = 0; i < 4; ++i) {
      if (!(*r)[i].is_number()) return bad(ErrCode::BadRequest, "region は [x0, y0, x1, y1] の 4 つの数です");
      v[i] = (*r)[i].get<double>();
      if (!std::isfinite(v[i])) return bad(ErrCode::BadRequest, "region は有限の数です");
    }
    // Corners on the frame: mapped like points, or device pixels up to the frame's far edge.
    auto edge = [&sp](double e, bool x) {
      if (sp.mapped) return int(x ? sp.toDeviceX(e) : sp.toDeviceY(e));
      int f = x ? sp.frameW : sp.frameH;
      return int(std::clamp(e, 0.0, f > 0 ? double(f) : kMaxCoord));
    };
    // The corners may come in either order: [300, 200, 100, 50] is read as [100, 50, 300, 200].
    st.region[0] = edge(std::min(v[0], v[2]), true);
    st.region[1] = edge(std::min(v[1], v[3]), false);
    st.region[2] = edge(std::max(v[0], v[2]), true);
    st.region[3] = edge(std::max(v[1], v[3]), false);
    // Checked after the mapping, because a thin region can vanish there: on a picture 1920 wide
    // and a frame 640 wide, x 9 and x 10 both land on 3.
    if (st.region[2] <= st.region[0] || st.region[3] <= st.region[1])
      return bad(ErrCode::BadRequest, "region の幅と高さは 1 以上です");
  } else {
    return bad(ErrCode::UnknownAction, "知らない action です: " + a);
  }
  return std::nullopt;
}

// The computer action: {"type": "click", "x": 10, "y": 20, "button": "left", ...}.
std::optional<ComputerError> actionStep(const Json& o, const Space& sp, Step& st) {
  std::optional<std::string> type;
  if (auto e = string(o, "type", type)) return e;
  // Not empty here, for the same reason as in toolStep: oneStep has seen a string.
  const std::string& t = *type;
  auto pointerMods = [&]() { return keyList(o, "keys", st.mods, false); };
  if (t == "click") {
    st.op = Op::Click;
    if (auto e = xy(o, sp, st.at, true)) return e;
    std::optional<std::string> b;
    if (auto e = string(o, "button", b)) return e;
    std::string name = b ? *b : "left";
    // Accepts "Left" like "left", while the error message below quotes the name as it was sent.
    // The cast is needed because tolower is undefined for negative char values.
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name == "left") st.button = 0;
    else if (name == "wheel" || name == "middle") st.button = 1;
    else if (name == "right") st.button = 2;
    else if (name == "back") st.button = 3;
    else if (name == "forward") st.button = 4;
    else return bad(ErrCode::BadRequest, "button は left, right, wheel, back, forward のどれかです: " + *b);
    if (auto e = pointerMods()) return e;
  } else if (t == "double_click") {
    st.op = Op::Click;
    st.count = 2;
    if (auto e = xy(o, sp, st.at, true)) return e;
    if (auto e = pointerMods()) return e;
  } else if (t == "drag") {
    st.op = Op::Drag;
    const Json* p = get(o, "path");
    if (!p) return bad(ErrCode::MissingMember, "path が要ります([{\"x\":..,\"y\":..}, ...])");
    if (!p->is_array() || p->size() < 2) return bad(ErrCode::BadRequest, "path には 2 つ以上の点が要ります");
    if (p->size() > 1000) return bad(ErrCode::BadRequest, "path の点は 1000 個までです");
    for (const auto& pt : *p) {
      if (!pt.is_object()) return bad(ErrCode::BadRequest, "path の点は {\"x\", \"y\"} です");
      std::optional<Point> q;
      if (auto e = xy(pt, sp, q, true)) return e;
      // The first point is where the press happens and the rest are moves. As at least two points
      // are required, the path is not empty: three points give one press position and two moves.
      if (!st.at) st.at = q;
      else st.path.push_back(*q);
    }
    if (auto e = pointerMods()) return e;
  } else if (t == "keypress") {
    st.op = Op::Key;
    std::vector<std::string> codes;
    if (auto e = keyList(o, "keys", codes, true)) return e;
    // The names form one chord, pressed together; a keypress cannot hold a sequence as the tool's
    // "key" can.
    st.chords = {std::move(codes)};
  } else if (t == "move") {
    st.op = Op::Move;
    if (auto e = xy(o, sp, st.at, true)) return e;
    if (auto e = pointerMods()) return e;
  } else if (t == "screenshot") {
    st.op = Op::Screenshot;
  } else if (t == "scroll") {
    st.op = Op::Scroll;
    if (auto e = xy(o, sp, st.at, true)) return e;
    std::optional<double> sx, sy;
    if (auto e = number(o, "scroll_x", sx)) return e;
    if (auto e = number(o, "scroll_y", sy)) return e;
    // Distances arrive in pixels, while steps count notches with the same sign. An absent axis
    // counts as 0, and the clamp bounds what one action can scroll.
    st.dx = std::clamp(sx.value_or(0) / kPixelsPerNotch, -kMaxNotches, kMaxNotches);
    st.dy = std::clamp(sy.value_or(0) / kPixelsPerNotch, -kMaxNotches, kMaxNotches);
    if (auto e = pointerMods()) return e;
  } else if (t == "type") {
    st.op = Op::Type;
    std::optional<std::string> text;
    if (auto e = string(o, "text", text)) return e;
    if (!text || text->empty()) return missing("text");
    st.text = *text;
  } else if (t == "wait") {
    st.op = Op::Wait;
    st.pause = std::chrono::seconds(1);
    if (auto e = duration(o, st.pause, false)) return e;
  } else {
    return bad(ErrCode::UnknownAction, "知らない type です: " + t);
  }
  return std::nullopt;
}

// The member that holds a string picks the format, and "action" is tried first, so an object with
// both is read as a tool action. The last two lines tell a member of the wrong type from one that
// is absent.
std::optional<ComputerError> oneStep(const Json& o, const Space& sp, Step& st) {
  if (!o.is_object()) return bad(ErrCode::BadRequest, "動作は JSON のオブジェクトです");
  if (const Json* a = get(o, "action"); a && a->is_string()) return toolStep(o, sp, st);
  if (const Json* t = get(o, "type"); t && t->is_string()) return actionStep(o, sp, st);
  if (get(o, "action") || get(o, "type")) return bad(ErrCode::BadRequest, "action と type は文字列です");
  return bad(ErrCode::MissingMember, "action(または type か actions)が要ります");
}

}  // namespace

// Reads everything but the actions. It has to run before parseSteps because "screen" decides how
// their coordinates are mapped.
std::optional<ComputerError> parseComputerOptions(const Json& body, ComputerReq& out) {
  if (!body.is_object()) return bad(ErrCode::BadRequest, "本文は JSON のオブジェクトです");
  if (const Json* s = get(body, "screen")) {
    if (!s->is_object()) return bad(ErrCode::BadScreen, "screen は {\"width\", \"height\"} です");
    const Json* w = get(*s, "width");
    const Json* h = get(*s, "height");
    if (!w || !h || !w->is_number() || !h->is_number())
      return bad(ErrCode::BadScreen, "screen の width と height が要ります(モデルが見た画像の大きさ)");
    double wv = w->get<double>(), hv = h->get<double>();
    // Written as a negated range so that NaN, for which each comparison is false, is refused as
    // well. The lower bound of 1 keeps the divisions by the model size valid.
    if (!(wv >= 1 && hv >= 1 && wv <= 100000 && hv <= 100000))
      return bad(ErrCode::BadScreen, "screen の width と height は 1 から 100000 までです");
    out.screen = std::make_pair(int(wv), int(hv));
  }
  auto integer = [&](const char* name, auto& dst) -> std::optional<ComputerError> {
    const Json* v = get(body, name);
    if (!v) return std::nullopt;
    if (!v->is_number()) return bad(ErrCode::BadRequest, std::string(name) + " は数です");
    double d = v->get<double>();
    if (!std::isfinite(d)) return bad(ErrCode::BadRequest, std::string(name) + " は有限の数です");
    using T = std::decay_t<decltype(dst)>;
    // Limited to what 64 bits hold before the cast, which would otherwise be undefined for huge
    // values. A fraction is cut off: 99.9 becomes 99.
    dst = static_cast<T>(std::clamp(d, -1e12, 1e12));
    return std::nullopt;
  };
  if (auto e = integer("settle_ms", out.settleMs)) return e;
  // Tells an explicit 0, which skips the settle wait, from an absent member, which means the
  // default quiet time.
  out.settleGiven = get(body, "settle_ms") != nullptr;
  if (auto e = integer("timeout_ms", out.timeoutMs)) return e;
  int64_t mw = 0, mh = 0, q = -1;
  if (auto e = integer("max_width", mw)) return e;
  if (auto e = integer("max_height", mh)) return e;
  if (auto e = integer("quality", q)) return e;
  out.maxW = boundSide(mw);
  out.maxH = boundSide(mh);
  // -1 stands for not given. A given value is brought into range instead of being refused: 0
  // becomes 1 and 250 becomes 100.
  out.quality = get(body, "quality") ? int(std::clamp<int64_t>(q, 1, 100)) : -1;
  if (const Json* v = get(body, "ignore_busy")) {
    if (!v->is_boolean()) return bad(ErrCode::BadRequest, "ignore_busy は true か false です");
    out.ignoreBusy = v->get<bool>();
  }
  if (const Json* v = get(body, "screenshot")) {
    if (!v->is_boolean()) return bad(ErrCode::BadRequest, "screenshot は true か false です");
    out.screenshot = v->get<bool>();
  }
  return std::nullopt;
}

// A body with its own "action" is read as that one action even when it also has "actions". An
// empty list is accepted and leaves no steps. The space must be final, since the points are mapped
// here.
std::optional<ComputerError> parseSteps(const Json& body, const Space& space, ComputerReq& out) {
  out.steps.clear();
  if (const Json* list = get(body, "actions"); list && !get(body, "action")) {
    out.batch = true;
    if (!list->is_array()) return bad(ErrCode::BadRequest, "actions は動作の配列です");
    if (list->size() > size_t(kMaxActions))
      return bad(ErrCode::BadRequest, strf("actions は %d 個までです", kMaxActions));
    for (size_t i = 0; i < list->size(); ++i) {
      Step st;
      if (auto e = oneStep((*list)[i], space, st)) {
        // The index counts from 0, so the caller can tell which item was refused; runComputer uses
        // the same prefix for items that fail while being sent.
        e->msg = strf("actions[%zu]: ", i) + e->msg;
        return e;
      }
      out.steps.push_back(std::move(st));
    }
    // The pauses a list asks for (wait, hold_key) together: one such pause alone is within it.
    Clock::duration paused{};
    for (const auto& st : out.steps)
      if (st.op == Op::Wait || st.op == Op::HoldKey) paused += st.pause;
    if (paused > std::chrono::duration<double>(kMaxDurationSec))
      return bad(ErrCode::BadRequest, strf("actions の duration の合計は %g 秒までです", kMaxDurationSec));
    return std::nullopt;
  }
  Step st;
  if (auto e = oneStep(body, space, st)) return e;
  out.steps.push_back(std::move(st));
  return std::nullopt;
}

// Decides whether runComputer waits for the screen to settle. A list of nothing but waits,
// screenshots, zooms and cursor queries sends no input, so there is nothing to wait for.
bool changesScreen(const ComputerReq& req) {
  for (const Step& st : req.steps)
    if (st.op != Op::Screenshot && st.op != Op::Cursor && st.op != Op::Zoom && st.op != Op::Wait) return true;
  return false;
}

// ---- sending ----

namespace {

// Used with "mm" for a move, "md" for button down and "mu" for button up. Without a button or a
// point those members are left out; they are not sent as 0, which would mean the left button or
// the corner of the screen.
Json pointerEvent(const char* t, std::optional<int64_t> button, const std::optional<Point>& at) {
  Json m = Json::object();
  if (button) m["b"] = *button;
  m["t"] = t;
  if (at) {
    m["x"] = truncToInt(at->x);
    m["y"] = truncToInt(at->y);
  }
  return m;
}

// Presses the codes in order; when the caller leaves in between, the ones already down go up
// again at once.
task<Error> pressKeys(const InputSink& send, const std::vector<std::string>& codes, OnceSignal* gone) {
  for (size_t i = 0; i < codes.size(); ++i) {
    if (auto e = co_await send(keyEvent("kd", codes[i]))) co_return e;
    if (!co_await inputPause(kKeyPause, gone)) {
      // Counts down from the key just pressed without letting the unsigned index go below 0: for i
      // = 1 it releases codes[1], then codes[0].
      for (size_t j = i + 1; j-- > 0;)
        if (auto e = co_await send(keyEvent("ku", codes[j]))) co_return e;
      co_return Error(kCallerLeft);
    }
  }
  co_return Error();
}

// Last pressed, first released: after ctrl and alt went down, alt goes up before ctrl.
task<Error> releaseKeys(const InputSink& send, const std::vector<std::string>& codes) {
  for (auto it = codes.rbegin(); it != codes.rend(); ++it)
    if (auto e = co_await send(keyEvent("ku", *it))) co_return e;
  co_return Error();
}

// Without a point, X and Y stay as a new InputReq has them, so the input applies at the pointer's
// place.
InputReq at(const char* type, const Step& st) {
  InputReq in;
  in.Type = type;
  in.Button = st.button;
  if (st.at) {
    in.X = st.at->x;
    in.Y = st.at->y;
  }
  return in;
}

// The pointer part of a step, between its modifier presses and releases. A button pressed here
// goes up before it returns, also when the caller leaves.
task<Error> pointer(const InputSink& send, const Step& st, OnceSignal* gone) {
  const Error left(kCallerLeft);
  switch (st.op) {
    case Op::Move: co_return co_await doInputTo(send, at("move", st), gone);
    case Op::Down: co_return co_await doInputTo(send, at("down", st), gone);
    case Op::Up: co_return co_await doInputTo(send, at("up", st), gone);
    case Op::Click:
      // One and two clicks are input types of their own that doInputTo knows; the loop below is
      // for the count of three.
      if (st.count == 1) co_return co_await doInputTo(send, at("click", st), gone);
      if (st.count == 2) co_return co_await doInputTo(send, at("dblclick", st), gone);
      // Three presses with the double click's rhythm.
      if (st.at) {
        if (auto e = co_await send(pointerEvent("mm", std::nullopt, st.at))) co_return e;
        if (!co_await inputPause(kMovePause, gone)) co_return left;
      }
      for (int i = 0; i < st.count; ++i) {
        if (i > 0 && !co_await inputPause(kClickGap, gone)) co_return left;
        if (auto e = co_await send(pointerEvent("md", st.button, st.at))) co_return e;
        // The answer is kept and acted on after the "mu", so a caller who leaves during the press
        // does not leave the button down.
        bool stay = co_await inputPause(kPressPause, gone);
        if (auto e = co_await send(pointerEvent("mu", st.button, st.at))) co_return e;
        if (!stay) co_return left;
      }
      co_return Error();
    case Op::Drag: {
      // Press where the drag starts, move through the path, let go at its end (or, when the
      // caller leaves on the way, where the pointer is).
      if (st.at) {
        if (auto e = co_await send(pointerEvent("mm", std::nullopt, st.at))) co_return e;
        if (!co_await inputPause(kMovePause, gone)) co_return left;
      }
      if (auto e = co_await send(pointerEvent("md", st.button, st.at))) co_return e;
      // Follows the moves that were really sent. If the caller leaves after the first of three
      // path points, the button goes up at that point and not at the end of the path.
      std::optional<Point> now = st.at;
      bool stay = co_await inputPause(kPressPause, gone);
      for (size_t i = 0; stay && i < st.path.size(); ++i) {
        if (auto e = co_await send(pointerEvent("mm", std::nullopt, st.path[i]))) co_return e;
        now = st.path[i];
        stay = co_await inputPause(kMovePause, gone);
      }
      if (auto e = co_await send(pointerEvent("mu", st.button, now))) co_return e;
      co_return stay ? Error() : left;
    }
    case Op::Scroll: {
      InputReq in = at("scroll", st);
      in.DX = st.dx;
      in.DY = st.dy;
      co_return co_await doInputTo(send, in, gone);
    }
    // Not reached through sendStep, which passes on just the six operations handled above.
    default: co_return Error();
  }
}

}  // namespace

// Sends the events of one step and returns an empty error on success. Screenshot, zoom, cursor and
// wait steps send nothing here; runComputer deals with them. When gone fires, the pauses end early
// and the result is kCallerLeft, after held keys and buttons were let go.
task<Error> sendStep(const InputSink& send, const Step& st, OnceSignal* gone) {
  switch (st.op) {
    case Op::Key:
      for (size_t i = 0; i < st.chords.size(); ++i) {
        if (i > 0 && !co_await inputPause(kKeyPause, gone)) co_return Error(kCallerLeft);
        InputReq in;
        // A single code goes out as "key", several as one "keys" input that holds them together.
        if (st.chords[i].size() == 1) {
          in.Type = "key";
          in.Code = st.chords[i][0];
        } else {
          in.Type = "keys";
          in.Codes = st.chords[i];
        }
        if (auto e = co_await doInputTo(send, in, gone)) co_return e;
      }
      co_return Error();
    case Op::HoldKey: {
      const auto& codes = st.chords.front();
      if (auto e = co_await pressKeys(send, codes, gone)) co_return e;
      // Held for the whole pause unless the caller leaves: then let go at once.
      bool stay = co_await inputPause(st.pause, gone);
      // The keys go up before the outcome of the pause is looked at, so both ways out leave them
      // released.
      if (auto e = co_await releaseKeys(send, codes)) co_return e;
      co_return stay ? Error() : Error(kCallerLeft);
    }
    case Op::Type: {
      InputReq in;
      in.Type = "text";
      in.Text = st.text;
      co_return co_await doInputTo(send, in, gone);
    }
    case Op::Move:
    case Op::Down:
    case Op::Up:
    case Op::Click:
    case Op::Drag:
    case Op::Scroll: {
      if (auto e = co_await pressKeys(send, st.mods, gone)) co_return e;
      Error e = co_await pointer(send, st, gone);
      // A departure is recognised by its message alone, so whatever reports one must use the
      // kCallerLeft constant.
      if (e && e.msg != kCallerLeft) co_return e;
      // The modifiers go up also when the caller has left.
      if (auto r = co_await releaseKeys(send, st.mods)) co_return r;
      co_return e;
    }
    default: co_return Error();
  }
}

// ---- the route ----

namespace {

void refuse(Response& res, int status, ErrCode code, const std::string& msg) {
  // Comes first because the body is replaced below by the form with a "code" member, and the later
  // assignment is the one that stays.
  writeErr(res, status, code, msg);
  Json j = Json::object();
  j["error"] = msg;
  j["code"] = errCodeName(code);
  res.body = dumpCompact(j) + "\n";
}

// The session lookup wrote {"error"}; this route's refusals also name their code.
void addCode(Response& res) {
  auto j = parseJson(res.body);
  // A body that is not a JSON object is left as it was written.
  if (!j || !j->is_object()) return;
  (*j)["code"] = res.header(kErrorCodeHeader);
  res.body = dumpCompact(*j) + "\n";
}

int64_t toMs(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// What became of the actions' element references.
struct RefsResolved {
  Json body;  // the request with each reference turned into a point
  std::optional<ComputerError> err;
  Json candidates;  // when a reference is not on the screen: what is, by its name
};

// The action objects of a request, one alone or a list's items.
std::vector<Json*> actionObjects(Json& body) {
  // The pointers lead into body, so it must not be moved or have items added while they are in
  // use. List items that are no objects are left out here and refused later by oneStep.
  std::vector<Json*> out;
  if (Json* list =
          body.is_object() && body.contains("actions") && !body.contains("action") ? &body["actions"] : nullptr) {
    if (list->is_array())
      for (auto& x : *list)
        if (x.is_object()) out.push_back(&x);
  } else if (body.is_object()) {
    out.push_back(&body);
  }
  return out;
}

// An element named by its reference ("ref": "e12", as the elements of the MCP tools carry it)
// becomes the point at its centre, in the coordinates of the model's picture, so that the
// steps read it like any point a model wrote. The element list is asked for only when a
// reference is there.
task<RefsResolved> resolveRefs(Server& srv, std::shared_ptr<viewer::Session> s, std::string sid, Json body,
                               Space space) {
  RefsResolved r;
  std::vector<Json*> objs = actionObjects(body);
  bool batch = body.contains("actions") && !body.contains("action");
  // A list beyond the bound is refused by the steps' reading, before any element list is
  // asked for or any reference looked up.
  if (objs.size() > size_t(kMaxActions)) {
    r.body = std::move(body);
    co_return r;
  }
  // A first pass checks the references before the device is asked for anything, so a malformed one
  // costs no element list.
  bool any = false;
  for (size_t i = 0; i < objs.size() && !r.err; ++i) {
    const Json& o = *objs[i];
    const Json* v = get(o, "ref");
    if (!v) continue;
    if (!v->is_string() || v->get<std::string>().empty())
      r.err = bad(ErrCode::BadRequest, "ref は要素の参照(\"e12\" など)です");
    else if (get(o, "coordinate") || get(o, "x") || get(o, "y"))
      r.err = bad(ErrCode::BadRequest, "ref と座標はどちらか一方です");
    if (r.err && batch) r.err->msg = strf("actions[%zu]: ", i) + r.err->msg;
    any = true;
  }
  // Without references the body goes on unchanged, and a request with plain coordinates does not
  // wait for the element list.
  if (r.err || !any) {
    r.body = std::move(body);
    co_return r;
  }
  auto got = co_await s->Structure(false, true, 0, kStructLimit);
  if (!got) {
    r.err = ComputerError{503, errorCodeOf(503, got.err, ErrCode::Unavailable), got.err.msg};
    co_return r;
  }
  // Kept per session, so a reference handed out earlier can still be recognised. No co_await
  // follows, so the entry is not held across a suspension. The assigned names run parallel to the
  // items: now[k] belongs to got->Items[k].
  ElementRefs& refs = srv.reg->refs[sid];
  std::vector<std::string> now = refs.assign(got->Items);
  for (size_t i = 0; i < objs.size(); ++i) {
    Json& o = *objs[i];
    const Json* v = get(o, "ref");
    if (!v) continue;
    std::string ref = v->get<std::string>();
    auto at = std::find(now.begin(), now.end(), ref);
    if (at == now.end()) {
      const ElementRefs::Seen* was = refs.find(ref);
      std::string msg = ref + " は今の画面にありません" +
                        (was ? strf("(前は %s %s)", normalRole(was->role).c_str(), goQuote(was->name).c_str())
                             : std::string("(参照は要素の一覧から取ります)"));
      if (batch) msg = strf("actions[%zu]: ", i) + msg;
      r.err = ComputerError{404, ErrCode::TargetNotFound, msg};
      // Candidates need a name to compare with, which exists only when the reference was seen
      // before; an unknown one gets the message alone.
      if (was) {
        std::vector<Candidate> near = elementCandidates(got->Items, was->name);
        // The candidates carry their references, so the next call can aim at one directly.
        for (auto& c : near)
          for (size_t k = 0; k < got->Items.size(); ++k) {
            const viewer::Element& e = got->Items[k];
            // A candidate does not carry its index, so its element is found again by box and name.
            // This has to happen while the box is still in device pixels, before boxToModel below.
            if (e.X == c.x && e.Y == c.y && e.W == c.w && e.H == c.h && (e.Name == c.name || e.Value == c.name)) {
              c.ref = now[k];
              break;
            }
          }
        r.candidates = candidatesJson(near, {});
        for (auto& c : r.candidates) space.boxToModel(c);
      }
      co_return r;
    }
    const viewer::Element& el = got->Items[size_t(at - now.begin())];
    // The unrounded model point, so that parseSteps maps it back to the element's own centre
    // pixel.
    Point pt = space.toModelExact(el.CX(), el.CY());
    double x = pt.x, y = pt.y;
    // The reference was copied into ref above, because v points at the member that is removed
    // here.
    o.erase("ref");
    // Written in the form its parser reads: a "coordinate" pair for tool actions, x and y members
    // for the others.
    if (o.contains("action")) {
      o["coordinate"] = Json::array({x, y});
    } else {
      o["x"] = x;
      o["y"] = y;
    }
  }
  r.body = std::move(body);
  co_return r;
}

}  // namespace

// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once (the route, the MCP tool)
task<ComputerRun> runComputer(Server& srv, std::shared_ptr<viewer::Session> s, std::string sid, Json body,
                              std::shared_ptr<OnceSignal> gone, StageClock* timing, Clock::time_point start) {
  ComputerRun run;
  // Adds the error and moves the run out, with the space and candidates set so far. After this
  // call run must not be used, so its result is returned directly.
  auto fail = [&run](ComputerError e) {
    run.err = std::move(e);
    return std::move(run);
  };
  ComputerReq cr;
  if (auto e = parseComputerOptions(body, cr)) co_return fail(std::move(*e));
  Space space;
  viewer::FramePtr f0 = s->Frame();
  if (cr.screen) {
    // Coordinates of the model's picture need the frame's size: wait for the first frame, as
    // a screenshot does.
    if (!f0) f0 = co_await s->WaitFrame(0, kFirstFrameWait, gone);
    if (gone && gone->fired()) {
      run.abandoned = true;
      co_return run;
    }
    if (!f0) co_return fail(ComputerError{503, ErrCode::NoFrame, "まだ 1 枚も画面が来ていません"});
    // The frame size is taken once, so the points of a whole list are mapped by the same measure
    // even if the frame changes while the list runs.
    space = Space{true, cr.screen->first, cr.screen->second, f0->W, f0->H};
  } else if (f0) {
    // Serves for clamping only, since the coordinates are device pixels already. No frame is
    // waited for here, so a request without "screen" can act before the first one has come.
    space.frameW = f0->W;
    space.frameH = f0->H;
  }
  run.space = space;
  auto resolved = co_await resolveRefs(srv, s, std::move(sid), std::move(body), space);
  if (gone && gone->fired()) {
    run.abandoned = true;
    co_return run;
  }
  if (resolved.err) {
    run.candidates = std::move(resolved.candidates);
    co_return fail(std::move(*resolved.err));
  }
  // Reads the body returned by resolveRefs, in which references have become points; the original
  // was moved away.
  if (auto e = parseSteps(resolved.body, space, cr)) co_return fail(std::move(*e));

  auto remote = sessionRemote(srv, s, gone, timing);
  // Holds remote by reference. Both live in this coroutine's frame, so the reference stays good
  // across its suspensions.
  InputSink sink = [&remote](Json ev) { return remote->send(std::move(ev)); };
  bool wantShot = cr.screenshot;
  const Step* zoom = nullptr;
  bool cursor = false;
  for (size_t i = 0; i < cr.steps.size(); ++i) {
    // Nobody waits for the answer any more: send nothing further (a list may hold minutes of
    // waits).
    if (remote->abandoned()) {
      run.abandoned = true;
      co_return run;
    }
    const Step& st = cr.steps[i];
    // Pictures and the cursor are only noted here and produced after the loop. A screenshot placed
    // first in a list therefore shows the screen after its last action, and of several zooms the
    // last one counts.
    if (st.op == Op::Screenshot) wantShot = true;
    if (st.op == Op::Zoom) zoom = &st;
    if (st.op == Op::Cursor) cursor = true;
    if (st.op == Op::Wait) {
      StageClock::Scope t(timing, "pause");
      co_await remote->pause(st.pause);
      // A wait has nothing to send. If the caller left during the pause, the check at the top of
      // the loop or the one after settling notices it.
      continue;
    }
    Error sent;
    {
      StageClock::Scope t(timing, "send");
      sent = co_await sendStep(sink, st, gone.get());
    }
    // Comes before the error check, because sendStep also returns an error when the caller leaves,
    // and that would be reported as a failed action.
    if (remote->abandoned()) {
      run.abandoned = true;
      co_return run;
    }
    if (sent) {
      std::string msg = cr.batch ? strf("actions[%zu]: ", i) + sent.msg : sent.msg;
      // The list stops at the first failure. Input sent by the earlier items stays done, and the
      // index tells the caller how far it got.
      co_return fail(ComputerError{400, errorCodeOf(400, sent, ErrCode::BadRequest), msg});
    }
  }
  // Values below 1 mean the defaults, 600 ms of quiet within at most 15 s. An explicit settle_ms
  // of 0 does not reach this default, because the wait itself is skipped below.
  Clock::duration quiet = cr.settleMs < 1 ? std::chrono::milliseconds(600) : millis(cr.settleMs);
  Clock::duration limit = cr.timeoutMs < 1 ? std::chrono::milliseconds(15000) : millis(cr.timeoutMs);
  // Looks answer from the latest frame; "settled" then says only whether anything was done.
  bool changes = changesScreen(cr);
  // Starts as true for requests that only look. A click with settle_ms 0 skips the wait and so
  // reports false: nobody checked.
  viewer::SettleResult settled{!changes};
  if (changes && !(cr.settleGiven && cr.settleMs == 0)) settled = co_await remote->settle(quiet, limit, cr.ignoreBusy);
  if (remote->abandoned()) {
    run.abandoned = true;
    co_return run;
  }

  ComputerDone& done = run.done;
  done.settled = settled.settled;
  // Counted from the start the caller passed in, so it covers reading, pauses and input as well as
  // the settle wait.
  done.waitedMs = toMs(Clock::now() - start);
  viewer::FramePtr f = s->Frame();
  done.frame = f;
  if (cursor) {
    // The position the session holds, given in the model's coordinates; "known" is passed on so
    // that the caller can tell whether it means anything.
    auto p = s->Pointer();
    done.cursor = CursorAt{space.toModelX(p.x), space.toModelY(p.y), p.known};
  }
  // An explicit maximum comes first, then the size of the picture the model saw, then 0. With
  // screen 1280x800 and no maximum, the bounds are 1280 and 800, so the new picture suits the
  // coordinates in use.
  int maxW = cr.maxW > 0 ? cr.maxW : (cr.screen ? cr.screen->first : 0);
  int maxH = cr.maxH > 0 ? cr.maxH : (cr.screen ? cr.screen->second : 0);
  if (zoom) {
    const int* r = zoom->region;
    // Declared outside the block with a placeholder, so that the block can end the "still" timer
    // before scaling starts.
    Result<viewer::StillResult> still = Error("");
    {
      StageClock::Scope t(timing, "still");
      still = co_await s->Still(r[0], r[1], r[2] - r[0], r[3] - r[1], std::chrono::seconds(10));
    }
    // Tested from the outside in: the call failed, it gave no frame, or the frame has no image.
    // The error text of the call is used only in the first case.
    if (!still || !still->frame || !still->frame->JPEG)
      co_return fail(ComputerError{502, ErrCode::StillTimeout,
                                   still ? std::string("端末が静止画を返しませんでした") : still.err.msg});
    StageClock::Scope t(timing, "scale");
    auto img = co_await scaleImage(still->frame->JPEG, maxW, maxH, cr.quality);
    if (!img) co_return fail(ComputerError{502, ErrCode::BadFrame, img.err.msg});
    // Picture pixels per device pixel: a region 400 wide shown 800 wide gives 2. The width is read
    // before the image is moved away on the next line.
    done.shotScale = double(img->w) / double(std::max(1, r[2] - r[0]));
    done.shot = std::move(*img);
    // A zoom takes the place of a screenshot, so an answer carries one picture at most.
    done.zoomed = true;
  } else if (wantShot) {
    if (!f) co_return fail(ComputerError{503, ErrCode::NoFrame, "まだ 1 枚も画面が来ていません"});
    StageClock::Scope t(timing, "scale");
    auto img = co_await scaledFrame(s, f, maxW, maxH, cr.quality);
    if (!img) co_return fail(ComputerError{502, ErrCode::BadFrame, img.err.msg});
    // Read before the move below, which empties img.
    done.shotScale = img->scale;
    done.shot = std::move(*img);
  }
  co_return run;
}

// With frameAndData off, the frame and the encoded image are left out, while the picture's size
// and scale stay.
Json computerJson(const ComputerDone& d, Json timings, bool frameAndData) {
  Json out = Json::object();
  out["ok"] = true;
  out["settled"] = d.settled;
  out["waited_ms"] = d.waitedMs;
  if (d.frame && frameAndData) {
    Json fr = Json::object();
    fr["seq"] = d.frame->Seq;
    fr["w"] = d.frame->W;
    fr["h"] = d.frame->H;
    out["frame"] = std::move(fr);
  }
  if (d.cursor) {
    Json c = Json::object();
    c["x"] = d.cursor->x;
    c["y"] = d.cursor->y;
    c["known"] = d.cursor->known;
    out["cursor"] = std::move(c);
  }
  out["timings"] = std::move(timings);
  if (d.shot) {
    Json j = Json::object();
    if (frameAndData) {
      j["mime_type"] = "image/jpeg";
      j["data"] = b64Encode(*d.shot->jpeg);
    }
    j["width"] = d.shot->w;
    j["height"] = d.shot->h;
    // Six decimals are kept, so 2/3 is written as 0.666667.
    j["scale"] = jsonNumber(std::round(d.shotScale * 1e6) / 1e6);
    out["screenshot"] = std::move(j);
  }
  return out;
}

// NOLINTNEXTLINE(*-reference-coroutine-parameters): a route handler, awaited at once by the router
H computer(Server& srv, Request& req, Response& res) {
  // Owned by the response, so the raw pointer given to runComputer below stays valid for the whole
  // call.
  res.timing = std::make_shared<StageClock>();
  // Taken before the session lookup, so waited_ms includes the lookup and the decoding.
  auto start = Clock::now();
  auto s = co_await srv.find(req, res);
  if (!s) {
    addCode(res);
    co_return;
  }
  auto body = decode(req);
  if (!body) {
    refuse(res, 400, ErrCode::NotJson, body.err.msg);
    co_return;
  }
  auto run =
      co_await runComputer(srv, s, req.pathValue("sid"), std::move(*body), req.clientGone(), res.timing.get(), start);
  // Nobody is there to read an answer, so none is written.
  if (run.abandoned) co_return;
  if (run.err) {
    refuse(res, run.err->status, run.err->code, run.err->msg);
    // An array here means that a reference was looked up and near names were collected, possibly
    // none. refuse has already set the status; the body is written again with the candidates
    // added.
    if (run.candidates.is_array()) {
      Json j = Json::object();
      j["error"] = run.err->msg;
      j["code"] = errCodeName(run.err->code);
      j["candidates"] = std::move(run.candidates);
      res.body = dumpCompact(j) + "\n";
    }
    co_return;
  }
  writeJSON(res, computerJson(run.done, res.timing->toJson(), true));
}

}  // namespace orvik::api
