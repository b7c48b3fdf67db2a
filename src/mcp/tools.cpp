#include "mcp/tools.h"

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
#include "core/units.h"
#include "viewer/session.h"
#include "vision/search.h"
#include "vision/text_search.h"

namespace orvik::mcp {

namespace {

constexpr int kDefaultMaxW = 1280;
constexpr int kDefaultMaxH = 800;
constexpr int64_t kDefaultWaitMs = 15000;
constexpr int64_t kFirstFrameMs = 10000;
constexpr auto kStillLimit = std::chrono::milliseconds(10000);  // as the still route waits
constexpr const char* kWaitMembers[] = {"settle_ms", "timeout_ms"};
// Recognised words below these confidences (0..100) are left out of read_text's compact form:
// any word, and a word of a single ASCII character (a stray "e" or "|" from an icon's edge).
constexpr double kConfFloor = 40;
constexpr double kSingleConfFloor = 70;

ToolOutcome failure(std::string code, std::string message) {
  ToolOutcome o;
  o.failed = true;
  o.code = std::move(code);
  o.message = std::move(message);
  return o;
}

ToolOutcome success(Json structured) {
  ToolOutcome o;
  o.structured = std::move(structured);
  return o;
}

// Arguments larger than a request body of the routes may be (a text to type or to look for of
// megabytes, within a message of the protocol's size) are refused as the routes refuse them,
// before anything is sent or searched: the name searches' cost grows with the text's length.
std::optional<ToolOutcome> oversized(const Json& args) {
  if (dumpCompact(args).size() <= http::kDecodeLimit) return std::nullopt;
  return failure(errCodeName(ErrCode::BodyTooLarge), "本文が JSON ではありません: http: request body too large");
}

// An error named where it was made (a session lookup, an act body).
ToolOutcome failureOf(const Error& e) { return failure(errCodeName(e.id), e.msg); }

// An error of a look at the screen (recognition, a template search, a wait), with the status
// its route gives it.
ToolOutcome lookFailure(const Error& e) {
  return failure(errCodeName(api::errorCodeOf(api::errCode(e), e, ErrCode::BadRequest)), e.msg);
}

// An error of the device's answer (or of the way there), as the session routes name it.
ToolOutcome deviceFailure(const Error& e) {
  return failure(errCodeName(api::errorCodeOf(502, e, ErrCode::DeviceError)), e.msg);
}

const std::string& str(const Json& a, const char* key) {
  static const std::string empty;
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get_ref<const std::string&>() : empty;
}

int64_t num(const Json& a, const char* key, int64_t def) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_number()) return def;
  return int64_t(std::llround(std::clamp(it->get<double>(), -9e15, 9e15)));  // no integer overflow
}

bool flag(const Json& a, const char* key, bool def) {
  auto it = a.find(key);
  return it != a.end() && it->is_boolean() ? it->get<bool>() : def;
}

Json number6(double v) { return jsonNumber(std::round(v * 1e6) / 1e6); }

// A rectangle the model gave ({"x","y","w","h"} in its picture), in device pixels.
api::Rect toDevice(const api::Space& sp, const Json& a) {
  return sp.rectToDevice(api::Rect{num(a, "x", 0), num(a, "y", 0), num(a, "w", 1), num(a, "h", 1)});
}

// Small records built outside the coroutines (g++ 12 cannot take braced lists inside them).
Json okJson() {
  Json j = Json::object();
  j["ok"] = true;
  return j;
}
Json one(const char* key, Json v) {
  Json j = Json::object();
  j[key] = std::move(v);
  return j;
}
// A computer run refused: its code and message, and what is on the screen instead of a
// reference that is not.
ToolOutcome refused(const api::ComputerRun& run) {
  ToolOutcome fail = failure(errCodeName(run.err->code), run.err->msg);
  if (run.candidates.is_array()) fail.structured = one("candidates", run.candidates);
  return fail;
}
Json rectJson(const api::Rect& r) {
  Json j = Json::object();
  j["x"] = r.x;
  j["y"] = r.y;
  j["w"] = r.w;
  j["h"] = r.h;
  return j;
}
Json imageBlock(const std::string& jpeg) {
  Json block = Json::object();
  block["type"] = "image";
  block["mimeType"] = "image/jpeg";
  block["data"] = b64Encode(jpeg);
  return block;
}
Json screenJson(const api::Space& sp) {
  Json j = Json::object();
  j["width"] = sp.screenW;
  j["height"] = sp.screenH;
  return j;
}

double msSince(Clock::time_point t) { return std::round(std::chrono::duration<double, std::milli>(Clock::now() - t).count() * 10) / 10; }

// Which kind of action list act was given. Computer actions go to the computer route; the
// program's own inputs, which can target an element by name, to the act route.
enum class Shape { Own, Computer, Either };
Shape shapeOf(const Json& a) {
  if (!a.is_object()) return Shape::Either;
  if (a.contains("action")) return Shape::Computer;
  const std::string& t = str(a, "type");
  static const char* own[] = {"down", "up", "dblclick", "key", "keys", "text", "cad"};
  static const char* computer[] = {"double_click", "drag", "keypress", "screenshot", "type", "wait"};
  for (const char* o : own)
    if (t == o) return Shape::Own;
  for (const char* c : computer)
    if (t == c) return Shape::Computer;
  static const char* ownMembers[] = {"text", "template", "ref", "code", "codes", "delay_ms", "dx", "dy", "exact", "threshold"};
  for (const char* k : ownMembers)
    if (a.contains(k)) return Shape::Own;
  if (a.contains("keys") || a.contains("scroll_x") || a.contains("scroll_y")) return Shape::Computer;
  if (auto b = a.find("button"); b != a.end()) return b->is_string() ? Shape::Computer : Shape::Own;
  return Shape::Either;
}

// The key codes of the program's own key inputs, checked as the computer actions' key names are:
// an unknown name is refused before anything is sent, a known one becomes its codes ("Return"
// is Enter; "@" is Shift with 2). The message when one is not known.
std::optional<std::string> checkKeys(Json& x) {
  if (!x.is_object()) return std::nullopt;
  const std::string t = str(x, "type");
  // The codes of one name; nullopt for what the route refuses itself (wrong type, empty).
  auto codesOf = [](const Json& v, std::vector<std::string>& out) -> std::optional<std::string> {
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) {
      out.clear();
      return std::nullopt;
    }
    out = api::keyCodes(v.get<std::string>());
    if (out.empty()) return api::unknownKeyMessage(v.get<std::string>());
    return std::nullopt;
  };
  std::vector<std::string> codes;
  if (t == "key") {
    auto c = x.find("code");
    if (c == x.end()) return std::nullopt;
    if (auto bad = codesOf(*c, codes)) return bad;
    if (codes.size() == 1) {
      *c = codes.front();
    } else if (codes.size() > 1) {
      x.erase("code");
      x["type"] = "keys";
      x["codes"] = codes;
    }
  } else if (t == "keys") {
    auto c = x.find("codes");
    if (c == x.end() || !c->is_array()) return std::nullopt;
    Json all = Json::array();
    for (const auto& v : *c) {
      if (auto bad = codesOf(v, codes)) return bad;
      if (codes.empty()) return std::nullopt;  // the route names what is wrong
      for (auto& code : codes)
        if (std::find(all.begin(), all.end(), Json(code)) == all.end()) all.push_back(code);
    }
    *c = std::move(all);
  }
  return std::nullopt;
}

// Whether a recognised word holds a letter or a digit of any script (not only strokes, bars,
// dashes and other marks that recognition reads out of lines and icons).
bool hasLetter(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = utf8Next(s, i);
    if (c < 0x80) {
      if (std::isalnum(int(c))) return true;
      continue;
    }
    bool mark = (c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) || c == 0x30FB || c == 0x30FC ||
                (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
                (c >= 0xFF5B && c <= 0xFF65) || c == 0xFFFD || (c >= 0xA0 && c <= 0xBF) || c == 0xD7 || c == 0xF7;
    if (!mark) return true;
  }
  return false;
}

// read_text's compact form: lines of text with their boxes, without the words read with low
// confidence or that hold no letter.
Json compactText(const Json& words) {
  std::vector<vision::Word> kept;
  int64_t dropped = 0;
  for (const auto& j : words) {
    vision::Word w;
    w.Text = j.value("text", "");
    w.X = int(j.value("x", 0));
    w.Y = int(j.value("y", 0));
    w.W = int(j.value("w", 0));
    w.H = int(j.value("h", 0));
    w.CX = int(j.value("cx", w.X + w.W / 2));
    w.CY = int(j.value("cy", w.Y + w.H / 2));
    w.Conf = j.value("conf", -1.0);
    bool known = w.Conf >= 0;
    // A lone Latin letter or mark is mostly an edge read as one; a lone kanji is a word.
    bool lone = w.Text.size() == 1;
    bool weak = known && (w.Conf < kConfFloor || (lone && w.Conf < kSingleConfFloor));
    if (w.Text.empty() || weak || !hasLetter(w.Text)) {
      ++dropped;
      continue;
    }
    kept.push_back(std::move(w));
  }
  Json lines = Json::array();
  std::string text;
  for (const auto& line : vision::groupLines(kept)) {
    auto m = vision::matchOf(line);
    std::string t;
    for (const auto& w : line) t += (t.empty() ? "" : " ") + w.Text;
    Json l = Json::object();
    l["text"] = t;
    l["x"] = m.X;
    l["y"] = m.Y;
    l["w"] = m.W;
    l["h"] = m.H;
    lines.push_back(std::move(l));
    text += (text.empty() ? "" : "\n") + t;
  }
  Json out = Json::object();
  out["text"] = std::move(text);
  out["count"] = kept.size();
  out["lines"] = std::move(lines);
  out["dropped"] = dropped;
  return out;
}

// An element as the tools show it: the route's members, its reference, the role in one
// vocabulary beside the device's own, and the states the device reports.
Json elementJson(const viewer::Element& e, const std::string& ref) {
  Json j = e.toJson();
  j["ref"] = ref;
  j["raw_role"] = e.Role;
  j["role"] = api::normalRole(e.Role);
  if (e.Selected) j["selected"] = *e.Selected;
  if (e.Checked) j["checked"] = *e.Checked;
  return j;
}

}  // namespace

EngineTools::EngineTools(api::Server& srv) : srv_(srv) {}

Result<std::shared_ptr<viewer::Session>> EngineTools::session(const std::string& sid) {
  auto s = srv_.session(sid);
  if (!s) space_.erase(sid);  // a session that ended on its own
  return s;
}

api::Space EngineTools::spaceOf(const std::string& sid) {
  auto it = space_.find(sid);
  if (it == space_.end()) return {};
  auto [mw, mh] = it->second;
  auto s = session(sid);
  viewer::FramePtr f = s ? (*s)->Frame() : nullptr;
  if (!f || f->W <= 0 || f->H <= 0 || mw <= 0 || mh <= 0) return {};
  return api::Space{true, mw, mh, f->W, f->H};
}

task<ToolOutcome> EngineTools::call(std::string name, Json args, std::shared_ptr<OnceSignal> cancel) {
  if (auto big = oversized(args)) co_return std::move(*big);
  if (name == "open_session") co_return co_await openSession(args, cancel);
  if (name == "close_session") co_return co_await closeSession(args, cancel);
  if (name == "list_sessions") co_return co_await listSessions(args, cancel);
  if (name == "screenshot") co_return co_await screenshot(args, cancel);
  if (name == "computer") co_return co_await computer(args, cancel);
  if (name == "act") co_return co_await act(args, cancel);
  if (name == "find") co_return co_await find(args, cancel);
  if (name == "elements") co_return co_await elements(args, cancel);
  if (name == "read_text") co_return co_await readText(args, cancel);
  if (name == "wait_for") co_return co_await waitFor(args, cancel);
  if (name == "clipboard_get") co_return co_await clipboardGet(args, cancel);
  if (name == "clipboard_set") co_return co_await clipboardSet(args, cancel);
  if (name == "save_template") co_return co_await saveTemplate(args, cancel);
  if (name == "set_display") co_return co_await setDisplay(args, cancel);
  co_return failure("unknown_tool", "Unknown tool: " + name);
}

// ---- sessions ----

task<ToolOutcome> EngineTools::openSession(Args a, Cancel c) {
  api::OpenReq req;
  // Models often write the nine digits as a number: take its decimal text.
  auto dev = a.find("device");
  bool digits = dev != a.end() && (dev->is_number_integer() || dev->is_number_unsigned());
  req.device = digits ? dumpCompact(*dev) : str(a, "device");
  req.passcode = str(a, "passcode");
  if (auto m = a.find("monitor"); m != a.end()) req.monitor = m->is_string() ? m->get<std::string>() : dumpCompact(*m);
  req.fps = num(a, "fps", 0);
  req.quality = num(a, "quality", 0);
  auto opened = co_await srv_.openSession(std::move(req));
  if (!opened.session) co_return failureOf(opened.err);
  auto s = std::move(opened.session);
  std::string sid = s->SID();
  space_.erase(sid);
  // The answer is worth having only with a picture to look at.
  viewer::FramePtr first = s->Frame();
  if (!first) first = co_await s->WaitFrame(0, std::chrono::milliseconds(kFirstFrameMs), c);
  if (!first)
    co_return failure("no_frame", strf("Connected (sid %s), but no screen picture came within %lld s; try screenshot "
                                       "again, or close_session.",
                                       sid.c_str(), (long long)(kFirstFrameMs / 1000)));
  Json st = s->State();
  Json out = Json::object();
  out["sid"] = sid;
  out["device"] = str(st, "device");
  out["name"] = str(st, "name");
  out["platform"] = str(st, "platform");
  out["width"] = first->W;
  out["height"] = first->H;
  out["monitors"] = st.contains("monitors") && st["monitors"].is_array() ? st["monitors"] : Json::array();
  co_return success(std::move(out));
}

task<ToolOutcome> EngineTools::closeSession(Args a, Cancel c) {
  std::string sid = str(a, "sid");
  space_.erase(sid);
  if (auto e = co_await srv_.closeSession(sid)) co_return failureOf(e);
  co_return success(okJson());
}

// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once
task<ToolOutcome> EngineTools::listSessions(Args, Cancel) { co_return success(srv_.reg->list(Clock::now())); }

// ---- seeing ----

task<std::optional<ToolOutcome>> EngineTools::takeScreenshot(const std::string& sid, int maxW, int maxH, int quality,
                                                             Json& shot, Json& block, Cancel c) {
  auto found = session(sid);
  if (!found) co_return failureOf(found.err);
  std::shared_ptr<viewer::Session> s = std::move(*found);
  viewer::FramePtr f = s->Frame();
  if (!f) f = co_await s->WaitFrame(0, std::chrono::milliseconds(kFirstFrameMs), c);
  if (c->fired()) co_return failure("cancelled", "The call was cancelled");
  if (!f) co_return failure("no_frame", "まだ 1 枚も画面が来ていません");
  auto img = co_await api::scaledFrame(s, f, maxW, maxH, quality);
  if (!img) co_return failure("bad_frame", img.err.msg);
  space_[sid] = {img->w, img->h};
  shot = Json::object();
  shot["seq"] = f->Seq;
  shot["width"] = img->w;
  shot["height"] = img->h;
  shot["scale"] = number6(img->scale);
  shot["age_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - f->At).count();
  shot["source_width"] = f->W;
  shot["source_height"] = f->H;
  block = imageBlock(*img->jpeg);
  co_return std::nullopt;
}

task<ToolOutcome> EngineTools::screenshot(Args a, Cancel c) {
  std::string sid = str(a, "sid");
  int maxW = api::boundSide(num(a, "max_width", kDefaultMaxW)),
      maxH = api::boundSide(num(a, "max_height", kDefaultMaxH));
  auto reg = a.find("region");
  if (reg == a.end()) {
    Json shot, block;
    if (auto fail = co_await takeScreenshot(sid, maxW, maxH, -1, shot, block, c)) co_return std::move(*fail);
    ToolOutcome o = success(std::move(shot));
    o.blocks.push_back(std::move(block));
    co_return o;
  }
  // A closer look at a part: a fresh still of it from the device, which leaves the model's
  // coordinate space as it is.
  api::Space sp = spaceOf(sid);
  api::Rect r = toDevice(sp, *reg);
  auto s = session(sid);
  if (!s) co_return failureOf(s.err);
  auto still = co_await (*s)->Still(clampInt(r.x), clampInt(r.y), clampInt(r.w), clampInt(r.h), kStillLimit);
  if (c->fired()) co_return failure("cancelled", "The call was cancelled");
  if (!still) co_return failure(errCodeName(api::errorCodeOf(502, still.err, ErrCode::DeviceError)), still.err.msg);
  if (!still->frame || !still->frame->JPEG) co_return failure("still_timeout", "端末が静止画を返しませんでした");
  auto img = co_await api::scaleImage(still->frame->JPEG, maxW, maxH, -1);
  if (!img) co_return failure("bad_frame", img.err.msg);
  Json out = Json::object();
  out["width"] = img->w;
  out["height"] = img->h;
  out["scale"] = number6(double(img->w) / double(std::max<int64_t>(1, r.w)));
  out["region"] = *reg;
  ToolOutcome o = success(std::move(out));
  o.blocks.push_back(imageBlock(*img->jpeg));
  co_return o;
}

task<ToolOutcome> EngineTools::find(Args a, Cancel c) {
  std::string sid = str(a, "sid");
  if (str(a, "text").empty() && str(a, "template").empty())
    co_return failure("missing_member", "find needs a text or a template");
  api::Space sp = spaceOf(sid);
  auto s = session(sid);
  if (!s) co_return failureOf(s.err);
  double threshold = 0;
  if (auto t = a.find("threshold"); t != a.end() && t->is_number()) threshold = t->get<double>();
  auto remote = api::sessionRemote(srv_, *s, c);
  auto layers =
      co_await api::probeLayers(*remote, str(a, "text"), str(a, "template"), flag(a, "exact", false), threshold);
  if (c->fired()) co_return failure("cancelled", "The call was cancelled");
  Json out = api::probeJson(layers);
  if (out.contains("layers"))
    for (auto& l : out["layers"]) sp.boxToModel(l);
  if (out.contains("agreement"))
    for (auto& p : out["agreement"]) {
      if (!sp.mapped) break;
      p["dx"] = std::llround(double(p.value("dx", int64_t(0))) * sp.screenW / sp.frameW);
      p["dy"] = std::llround(double(p.value("dy", int64_t(0))) * sp.screenH / sp.frameH);
    }
  co_return success(std::move(out));
}

task<ToolOutcome> EngineTools::elements(Args a, Cancel c) {
  std::string sid = str(a, "sid");
  api::Space sp = spaceOf(sid);
  auto found = session(sid);
  if (!found) co_return failureOf(found.err);
  std::shared_ptr<viewer::Session> s = std::move(*found);
  auto start = Clock::now();
  // The device's list as the element route reads it, with what only the tools add: a
  // reference per element, the role in one vocabulary and the selection states.
  auto got = co_await s->Structure(flag(a, "all", false), true, 0, api::kStructLimit);
  if (c->fired()) co_return failure("cancelled", "The call was cancelled");
  if (!got) co_return failure(errCodeName(api::errorCodeOf(503, got.err, ErrCode::Unavailable)), got.err.msg);
  auto refs = srv_.reg->refs[sid].assign(got->Items);
  Json items = Json::array();
  for (size_t i = 0; i < got->Items.size(); ++i) {
    Json el = elementJson(got->Items[i], refs[i]);
    sp.boxToModel(el);
    items.push_back(std::move(el));
  }
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? Json() : Json(v); };
  Json out = Json::object();
  out["count"] = got->Items.size();
  out["items"] = std::move(items);
  out["notes"] = list(got->Notes);
  out["sources"] = list(got->Sources);
  out["took_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  co_return success(std::move(out));
}

task<ToolOutcome> EngineTools::readText(Args a, Cancel c) {
  std::string sid = str(a, "sid");
  api::Space sp = spaceOf(sid);
  auto s = session(sid);
  if (!s) co_return failureOf(s.err);
  api::Rect r;  // all zero: the whole screen
  if (auto reg = a.find("region"); reg != a.end()) r = toDevice(sp, *reg);
  auto got = co_await api::runOCR(srv_, **s, clampInt(r.x), clampInt(r.y), clampInt(r.w), clampInt(r.h), std::nullopt,
                                  c.get());
  if (c->fired()) co_return failure("cancelled", "The call was cancelled");
  if (!got) co_return lookFailure(got.err);
  Json out = api::ocrJson(*got);
  if (out.contains("words") && out["words"].is_array())
    for (auto& w : out["words"]) sp.boxToModel(w);
  if (flag(a, "words", false) || !out.contains("words") || !out["words"].is_array()) co_return success(std::move(out));
  co_return success(compactText(out["words"]));
}

task<std::optional<ToolOutcome>> EngineTools::waitTarget(const std::string& sid, const WaitArgs& w, Json& out, Cancel c) {
  api::Space sp = spaceOf(sid);
  auto found = session(sid);
  if (!found) co_return failureOf(found.err);
  std::shared_ptr<viewer::Session> s = std::move(*found);
  api::WaitGoal goal;
  goal.gone = w.gone;
  goal.exact = w.exact;
  goal.limit = millis(w.timeoutMs);
  goal.threshold = w.threshold;
  if (!w.tpl.empty()) {
    goal.tpl = w.tpl;
  } else if (!w.element.empty()) {
    goal.text = w.element;
    goal.elements = true;
    goal.recognise = false;
  } else {
    goal.text = w.text;
    goal.elements = true;
  }
  auto remote = api::sessionRemote(srv_, s, c);
  auto got = co_await api::waitForTarget(*remote, goal);
  if (c->fired()) co_return failure("cancelled", "The call was cancelled");
  if (!got) co_return lookFailure(got.err);
  out = Json::object();
  out["met"] = got->met;
  out["timed_out"] = !got->met;
  out["waited_ms"] = got->waitedMs;
  if (got->where) {
    Json where = Json::object();
    where["layer"] = got->where->layer;
    where["x"] = sp.toModelX(got->where->x);
    where["y"] = sp.toModelY(got->where->y);
    where["score"] = jsonNumber(std::round(got->where->score * 100) / 100);
    if (!got->where->matched.empty()) where["matched"] = got->where->matched;
    out["where"] = std::move(where);
  }
  if (!got->met && !w.gone && w.tpl.empty()) {
    // What is there instead, from the last look: a misspelt or changed name shows here.
    std::string query = w.element.empty() ? w.text : w.element;
    auto els = api::elementCandidates(got->seenElements, query);
    auto words = api::wordCandidates(got->seenWords, query);
    Json list = api::candidatesJson(els, words);
    for (auto& cand : list) sp.boxToModel(cand);
    out["candidates"] = std::move(list);
  }
  co_return std::nullopt;
}

task<Json> EngineTools::candidatesNow(const std::string& sid, const std::string& text, Cancel c) {
  api::Space sp = spaceOf(sid);
  auto s = session(sid);
  if (!s) co_return Json::array();
  auto remote = api::sessionRemote(srv_, *s, c);
  Json list = co_await api::lookAround(*remote, text);
  for (auto& cand : list) sp.boxToModel(cand);
  co_return list;
}

task<ToolOutcome> EngineTools::waitFor(Args a, Cancel c) {
  WaitArgs w;
  w.text = str(a, "text");
  w.tpl = str(a, "template");
  w.gone = flag(a, "gone", false);
  w.exact = flag(a, "exact", false);
  w.timeoutMs = num(a, "timeout_ms", kDefaultWaitMs);
  if (auto t = a.find("threshold"); t != a.end() && t->is_number()) w.threshold = t->get<double>();
  if (w.text.empty() && w.tpl.empty()) co_return failure("missing_member", "wait_for needs a text or a template");
  Json out;
  if (auto fail = co_await waitTarget(str(a, "sid"), w, out, c)) co_return std::move(*fail);
  co_return success(std::move(out));
}

// ---- acting ----

task<ToolOutcome> EngineTools::computer(Args a, Cancel c) {
  auto start = Clock::now();
  std::string sid = str(a, "sid");
  api::Space sp = spaceOf(sid);
  auto found = session(sid);
  if (!found) co_return failureOf(found.err);
  Json body = a;
  body.erase("sid");
  // A picture after what changes the screen; a look at the cursor or a pause needs none unless
  // asked for (screenshot and zoom always answer with theirs).
  const std::string& action = str(a, "action");
  bool looks = action == "screenshot" || action == "zoom" || action == "cursor_position" || action == "wait";
  body["screenshot"] = action != "cursor_position" && flag(a, "screenshot", !looks);
  if (sp.mapped) {
    body["screen"] = screenJson(sp);
    body["max_width"] = sp.screenW;
    body["max_height"] = sp.screenH;
  } else {
    body["max_width"] = kDefaultMaxW;
    body["max_height"] = kDefaultMaxH;
  }
  http::StageClock clock;
  auto run = co_await api::runComputer(srv_, *found, sid, std::move(body), c, &clock, start);
  if (run.abandoned) co_return failure("cancelled", "The call was cancelled");
  if (run.err) {
    co_return refused(run);
  }
  ToolOutcome o = success(api::computerJson(run.done, clock.toJson(), false));
  if (run.done.shot) {
    o.blocks.push_back(imageBlock(*run.done.shot->jpeg));
    // A zoomed picture shows a part of the screen: the coordinate space stays the whole screen's.
    if (!run.done.zoomed) space_[sid] = {run.done.shot->w, run.done.shot->h};
  }
  co_return o;
}

task<ToolOutcome> EngineTools::act(Args a, Cancel c) {
  auto start = Clock::now();
  std::string sid = str(a, "sid");
  const Json& actions = a["actions"];
  bool own = false, comp = false;
  for (const auto& x : actions) {
    Shape s = shapeOf(x);
    own = own || s == Shape::Own;
    comp = comp || s == Shape::Computer;
  }
  if (own && comp)
    co_return failure("bad_request",
                      "actions mix computer actions with this program's own inputs; send each kind in its own call");
  api::Space sp = spaceOf(sid);
  Json out = Json::object();
  Json timings = Json::object();
  if (comp) {
    Json body = Json::object();
    body["actions"] = actions;
    if (sp.mapped) body["screen"] = screenJson(sp);
    for (const char* k : kWaitMembers)
      if (a.contains(k)) body[k] = a[k];
    auto found = session(sid);
    if (!found) co_return failureOf(found.err);
    http::StageClock clock;
    auto run = co_await api::runComputer(srv_, *found, sid, std::move(body), c, &clock, Clock::now());
    if (run.abandoned) co_return failure("cancelled", "The call was cancelled");
    if (run.err) {
      co_return refused(run);
    }
    out["settled"] = run.done.settled;
    timings = clock.toJson();
  } else {
    auto found = session(sid);
    if (!found) co_return failureOf(found.err);
    // Elements named by reference: the list now, with the same references as before.
    std::vector<viewer::Element> now;
    std::vector<std::string> nowRefs;
    bool byRef = std::any_of(actions.begin(), actions.end(), [](const Json& x) { return !str(x, "ref").empty(); });
    if (byRef) {
      auto got = co_await (*found)->Structure(false, true, 0, api::kStructLimit);
      if (c->fired()) co_return failure("cancelled", "The call was cancelled");
      if (!got) co_return failure(errCodeName(api::errorCodeOf(503, got.err, ErrCode::Unavailable)), got.err.msg);
      now = std::move(got->Items);
      nowRefs = srv_.reg->refs[sid].assign(now);
    }
    std::vector<api::ActHit> refHits;
    Json inputs = Json::array();
    for (size_t i = 0; i < actions.size(); ++i) {
      Json x = actions[i];
      if (auto bad = checkKeys(x)) co_return failure("unknown_key", strf("actions[%zu]: ", i) + *bad);
      if (sp.mapped && x.is_object()) {
        if (x.contains("x") && x["x"].is_number()) x["x"] = sp.toDeviceX(x["x"].get<double>());
        if (x.contains("y") && x["y"].is_number()) x["y"] = sp.toDeviceY(x["y"].get<double>());
      }
      if (std::string ref = str(x, "ref"); !ref.empty()) {
        auto at = std::find(nowRefs.begin(), nowRefs.end(), ref);
        if (at == nowRefs.end()) {
          const api::ElementRefs::Seen* was = srv_.reg->refs[sid].find(ref);
          std::string what = was ? strf("; it was the %s %s", api::normalRole(was->role).c_str(), goQuote(was->name).c_str())
                                 : std::string("; take the references from elements");
          ToolOutcome fail = failure("target_not_found", strf("actions[%zu]: %s is not on the screen now", i, ref.c_str()) + what);
          if (was) {
            Json list = api::candidatesJson(api::elementCandidates(now, was->name), {});
            for (auto& cand : list) sp.boxToModel(cand);
            fail.structured = one("candidates", std::move(list));
          }
          co_return fail;
        }
        const viewer::Element& el = now[size_t(at - nowRefs.begin())];
        x.erase("ref");
        x["x"] = el.CX();
        x["y"] = el.CY();
        refHits.push_back(api::ActHit{i, "ref", 1, sp.toModelX(el.CX()), sp.toModelY(el.CY()), el.Name, el.Src});
      }
      inputs.push_back(std::move(x));
    }
    Json body = Json::object();
    body["inputs"] = std::move(inputs);
    for (const char* k : kWaitMembers)
      if (a.contains(k)) body[k] = a[k];
    auto req = api::actFromJson(body);
    if (!req) co_return failureOf(req.err);
    http::StageClock clock;
    auto remote = api::sessionRemote(srv_, *found, c, &clock);
    api::ActRun run = co_await api::performAct(*remote, *req);
    if (run.abandoned) co_return failure("cancelled", "The call was cancelled");
    if (run.failedAt) {
      size_t i = *run.failedAt;
      Error err = run.err.wrap(strf("inputs[%zu]: ", i));
      // The index is of the model's own list.
      ToolOutcome fail = failure(errCodeName(api::errorCodeOf(run.status, err, ErrCode::BadRequest)),
                                 strf("actions[%zu]: ", i) + run.err.msg);
      if (fail.code == "target_not_found") {
        // The nearest names and words, so that the next call can aim right.
        std::string query = i < actions.size() ? str(actions[i], "text") : std::string();
        if (!query.empty()) fail.structured = one("candidates", co_await candidatesNow(sid, query, c));
      }
      co_return fail;
    }
    out["settled"] = run.settled;
    std::vector<api::ActHit> hits = std::move(run.hits);
    for (auto& h : hits) {
      h.x = sp.toModelX(h.x);
      h.y = sp.toModelY(h.y);
    }
    hits.insert(hits.end(), refHits.begin(), refHits.end());
    std::stable_sort(hits.begin(), hits.end(), [](const api::ActHit& p, const api::ActHit& q) { return p.i < q.i; });
    if (!hits.empty()) {
      Json list = Json::array();
      for (const auto& h : hits) list.push_back(h.toJson());
      out["hits"] = std::move(list);
    }
    timings = clock.toJson();
  }
  timings.erase("total");
  if (auto u = a.find("until"); u != a.end()) {
    WaitArgs w;
    w.text = str(*u, "text");
    w.element = str(*u, "element");
    w.tpl = str(*u, "template");
    w.gone = flag(*u, "gone", false);
    w.exact = flag(*u, "exact", false);
    w.timeoutMs = num(*u, "timeout_ms", kDefaultWaitMs);
    if (auto t = u->find("threshold"); t != u->end() && t->is_number()) w.threshold = t->get<double>();
    if (w.text.empty() && w.element.empty() && w.tpl.empty())
      co_return failure("missing_member", "until needs a text, an element or a template (the actions were done)");
    auto t0 = Clock::now();
    Json until;
    if (auto fail = co_await waitTarget(sid, w, until, c)) co_return std::move(*fail);
    timings["until"] = jsonNumber(msSince(t0));
    out["until"] = std::move(until);
  }
  if (flag(a, "screenshot", true)) {
    auto t0 = Clock::now();
    Json shot, block;
    int mw = sp.mapped ? sp.screenW : kDefaultMaxW, mh = sp.mapped ? sp.screenH : kDefaultMaxH;
    if (auto fail = co_await takeScreenshot(sid, mw, mh, -1, shot, block, c)) co_return std::move(*fail);
    timings["screenshot"] = jsonNumber(msSince(t0));
    out["screenshot"] = std::move(shot);
    out["waited_ms"] = int64_t(msSince(start));
    timings["total"] = jsonNumber(msSince(start));
    out["timings"] = std::move(timings);
    ToolOutcome o = success(std::move(out));
    o.blocks.push_back(std::move(block));
    co_return o;
  }
  out["waited_ms"] = int64_t(msSince(start));
  timings["total"] = jsonNumber(msSince(start));
  out["timings"] = std::move(timings);
  co_return success(std::move(out));
}

// ---- clipboard, templates, display ----

// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once
task<ToolOutcome> EngineTools::clipboardGet(Args a, Cancel) {
  auto s = session(str(a, "sid"));
  if (!s) co_return failureOf(s.err);
  auto t = co_await (*s)->Clipboard(api::kClipboardWait);
  if (!t) co_return deviceFailure(t.err);
  co_return success(one("text", *t));
}

// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once
task<ToolOutcome> EngineTools::clipboardSet(Args a, Cancel) {
  auto s = session(str(a, "sid"));
  if (!s) co_return failureOf(s.err);
  if (auto e = co_await (*s)->SetClipboard(str(a, "text"))) co_return deviceFailure(e);
  co_return success(okJson());
}

task<ToolOutcome> EngineTools::saveTemplate(Args a, Cancel c) {
  std::string sid = str(a, "sid");
  api::Space sp = spaceOf(sid);
  auto s = session(sid);
  if (!s) co_return failureOf(s.err);
  api::Rect r = toDevice(sp, a);
  std::string name = str(a, "name");
  auto stored =
      co_await api::captureTemplate(srv_, *s, name, clampInt(r.x), clampInt(r.y), clampInt(r.w), clampInt(r.h), false);
  if (c->fired()) co_return failure("cancelled", "The call was cancelled");
  if (stored.status != 200)
    co_return failure(errCodeName(stored.code == ErrCode::None ? ErrCode::Internal : stored.code), stored.msg);
  Json out = Json::object();
  out["name"] = name;
  out["w"] = stored.w;
  out["h"] = stored.h;
  co_return success(std::move(out));
}

// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once
task<ToolOutcome> EngineTools::setDisplay(Args a, Cancel) {
  // A session that does not exist is named even when there is nothing to change.
  auto s = session(str(a, "sid"));
  if (!s) co_return failureOf(s.err);
  if (auto m = a.find("monitor"); m != a.end()) {
    std::string v = m->is_string() ? m->get<std::string>() : dumpCompact(*m);
    std::optional<int64_t> id = v == "all" ? std::nullopt : parseInt64(v);
    if (v != "all" && !id) co_return failure("bad_request", "monitor is a monitor id or \"all\": " + v);
    if (auto e = co_await api::selectMonitor(**s, !id, id.value_or(0))) co_return deviceFailure(e);
    space_.erase(str(a, "sid"));  // another screen: the old picture's coordinates mean nothing there
  }
  if (a.contains("fps") || a.contains("quality")) {
    if (auto e = co_await api::setQuality(**s, num(a, "fps", 0), 0, num(a, "quality", 0))) co_return deviceFailure(e);
  }
  co_return success(okJson());
}

}  // namespace orvik::mcp
