// UI element structure: the request, the wait and the parsing of the device's answer.
#include <algorithm>

#include "core/units.h"
#include "viewer/session.h"

namespace orvik::viewer {


int Element::CX() const { return clampInt(int64_t(X) + W / 2); }
int Element::CY() const { return clampInt(int64_t(Y) + H / 2); }

Json Element::toJson() const {
  Json j = Json::object();
  j["name"] = Name;
  j["role"] = Role;
  if (!Value.empty()) j["value"] = Value;
  j["x"] = X;
  j["y"] = Y;
  j["w"] = W;
  j["h"] = H;
  j["enabled"] = Enabled;
  if (Focus) j["focus"] = true;
  j["src"] = Src;
  return j;
}

Json Elements::toJson() const {
  Json j = Json::object();
  Json items = Json::array();
  for (const auto& e : Items) items.push_back(e.toJson());
  j["items"] = std::move(items);
  j["sources"] = Sources;
  if (!Notes.empty()) j["notes"] = Notes;
  return j;
}

static std::vector<std::string> textList(const Json& msg, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = member(msg, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

Elements parseElements(const Json& msg) {
  Elements out;
  if (const Json* items = member(msg, "items"); items && items->is_array()) {
    for (const auto& e : *items) {
      if (!e.is_object()) continue;
      Element el;
      el.Name = str(e, "name");
      el.Role = str(e, "role");
      el.Value = str(e, "value");
      el.Src = str(e, "src");
      el.X = clampInt(integer(e, "x"));
      el.Y = clampInt(integer(e, "y"));
      el.W = clampInt(integer(e, "w"));
      el.H = clampInt(integer(e, "h"));
      el.Enabled = boolOr(e, "enabled", true);
      el.Focus = boolOr(e, "focus", false);
      if (auto v = e.find("selected"); v != e.end() && v->is_boolean()) el.Selected = v->get<bool>();
      if (auto v = e.find("checked"); v != e.end() && v->is_boolean()) el.Checked = v->get<bool>();
      out.Items.push_back(std::move(el));
    }
  }
  out.Sources = textList(msg, "sources");
  out.Notes = textList(msg, "notes");
  return out;
}

task<Result<Elements>> Session::Structure(bool all, bool cdp, int max, Clock::duration limit) {
  auto self = shared_from_this();
  auto deadline = deadlineAfter(limit);
  static constexpr const char* kNoAnswer = "端末から部品表が返りませんでした(古いホストか、構造を出せない画面かもしれません)";
  // Not named here: each caller answers the session's end with its own status.
  static constexpr const char* kGone = "切断されました";
  if (!authed_) co_return Error(ErrCode::NotReady, "まだ認証が済んでいません");
  // One element request at a time: the answer does not say which request it answers.
  std::vector<Notifier*> wakeOn{&stop_.notifier()};  // g++ 12 rejects a braced list inside co_await
  auto turn = co_await elemMu_.lock(deadline, wakeOn);
  if (!turn) co_return stop_.fired() ? Error(kGone) : Error(ErrCode::ElementsTimeout, kNoAnswer);
  elemWait_.clear();
  Json req = Json::object();
  req["t"] = "elements";
  req["all"] = all;
  req["cdp"] = cdp;
  req["max"] = max;
  co_await SendCtrl(req);  // a send error shows as no answer or the end of the session
  for (;;) {
    if (auto e = elemWait_.tryTake()) co_return std::move(*e);
    if (stop_.fired()) co_return Error(kGone);
    if (Clock::now() >= deadline) co_return Error(ErrCode::ElementsTimeout, kNoAnswer);
    std::vector<Notifier*> wakeOn2{&elemWait_.notifier(), &stop_.notifier()};  // g++ 12 rejects a braced list inside co_await
    co_await waitAny(wakeOn2, deadline);
  }
}

}  // namespace orvik::viewer
