#include "bridge/enroll.h"

#include <ctime>

#include "core/files.h"
#include "core/http_client.h"
#include "core/text.h"
#include "core/timestamp.h"

namespace orvik::bridge {

namespace {

constexpr size_t kBodyLimit = 1 << 20;
constexpr auto kEulaLimit = std::chrono::seconds(15);
constexpr auto kLoginLimit = std::chrono::seconds(20);
constexpr const char* kExampleBridge = "https://vendrel.example";

bool hasPrefix(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

std::string dropTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Json Enrollment::toJson() const {
  Json j = Json::object();
  j["bridge"] = Bridge;
  j["id"] = ID;
  j["token"] = Token;
  j["tenant"] = Tenant;
  j["account"] = Account;
  j["added_at"] = At;
  return j;
}

Result<std::string> normaliseBridge(const std::string& addr) {
  std::string s = dropTrailingSlashes(trimSpace(addr));
  if (s.empty()) return Error(std::string("--bridge に vendrel の場所が要ります(例 ") + kExampleBridge + ")");
  if (s.size() >= 3 && s.compare(s.size() - 3, 3, "/ws") == 0) s.resize(s.size() - 3);
  if (hasPrefix(s, "wss://")) s = "https://" + s.substr(6);
  else if (hasPrefix(s, "ws://")) s = "http://" + s.substr(5);
  return s;
}

std::string wsAddress(const std::string& from) {
  std::string s = dropTrailingSlashes(from);
  if (hasPrefix(s, "https://")) s = "wss://" + s.substr(8);
  else if (hasPrefix(s, "http://")) s = "ws://" + s.substr(7);
  return s + "/ws";
}

Result<std::optional<EulaDoc>> fetchEula(const std::string& base) {
  http_client::Request req;
  req.method = "GET";
  req.url = base + "/client/eula";
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kEulaLimit);
  req.maxBody = kBodyLimit;
  auto res = http_client::perform(req);
  if (!res) return res.err;
  if (res->status != 200) return std::optional<EulaDoc>();
  auto j = parseJson(res->body);
  if (!j || !j->is_object()) return std::optional<EulaDoc>();
  EulaDoc d;
  Reader r(*j);
  r.text("version", d.Version).text("hash", d.Hash).text("body", d.Body);
  if (!r.ok() || d.Version.empty()) return std::optional<EulaDoc>();
  return std::optional<EulaDoc>(std::move(d));
}

EnrollResult Enroll(const EnrollArgs& a) {
  EnrollResult out;
  auto base = normaliseBridge(a.bridge);
  if (!base) {
    out.err = base.err;
    return out;
  }
  auto eula = fetchEula(*base);
  if (!eula) {
    out.err = eula.err;
    return out;
  }
  if (eula->has_value() && !a.acceptEula) {
    out.eula = **eula;
    out.err = Error("利用許諾への同意が要ります(版 " + out.eula.Version + ")", ErrKind::EulaNeeded);
    return out;
  }

  Json login = Json::object();
  login["handlerType"] = "orvik-agent";
  login["email"] = a.email;
  login["password"] = a.password;
  login["handlerName"] = a.handlerName;
  if (eula->has_value()) {
    login["eulaVersion"] = (*eula)->Version;
    login["eulaHash"] = (*eula)->Hash;
  }
  http_client::Request req;
  req.method = "POST";
  req.url = *base + "/client/login";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dumpCompact(login);
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kLoginLimit);
  req.maxBody = kBodyLimit;
  auto res = http_client::perform(req);
  if (!res) {
    out.err = res.err;
    return out;
  }
  if (res->status == 401) {
    out.err = Error("名前か合言葉が違います");
    return out;
  }
  if (res->status != 200) {
    out.err = Error(strf("vendrel が %d を返しました: %s", res->status, trimSpace(res->body).c_str()));
    return out;
  }

  const Error unreadable("vendrel の返事を読めませんでした");
  auto j = parseJson(res->body);
  if (!j || !(j->is_object() || j->is_null())) {
    out.err = unreadable;
    return out;
  }
  bool okFlag = false;
  std::string token, id, bridge, account, tenant;
  if (j->is_object()) {
    Reader r(*j);
    r.boolean("ok", okFlag).text("handler_token", token).text("handler_id", id).text("bridge", bridge);
    if (!r.ok()) {
      out.err = unreadable;
      return out;
    }
    if (const Json* acc = member(*j, "account"); acc && !acc->is_null()) {
      if (!acc->is_object()) {
        out.err = unreadable;
        return out;
      }
      Reader ra(*acc);
      ra.text("name", account).text("tenantName", tenant);
      if (!ra.ok()) {
        out.err = unreadable;
        return out;
      }
    }
  }
  if (token.empty() || id.empty()) {
    out.err = unreadable;
    return out;
  }

  Enrollment e;
  e.Bridge = wsAddress(trimSpace(bridge).empty() ? *base : bridge);
  e.ID = id;
  e.Token = token;
  e.Tenant = tenant;
  e.Account = account;
  e.At = rfc3339Local(std::chrono::system_clock::now());
  if (auto err = mkdirAll(a.stateDir, 0700)) {
    out.err = err;
    return out;
  }
  if (auto err = writeFileAtomic(joinPath(a.stateDir, kEnrollmentFile), dumpIndented(e.toJson()) + "\n", 0600)) {
    out.err = err;
    return out;
  }
  out.value = std::move(e);
  return out;
}

std::optional<Enrollment> LoadEnrollment(const std::string& stateDir) {
  auto text = readFile(joinPath(stateDir, kEnrollmentFile));
  if (!text) return std::nullopt;
  auto j = parseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Enrollment e;
  Reader r(*j);
  r.text("bridge", e.Bridge).text("id", e.ID).text("token", e.Token).text("tenant", e.Tenant).text("account", e.Account);
  r.text("added_at", e.At);
  if (!r.ok() || e.ID.empty() || e.Token.empty()) return std::nullopt;
  return e;
}

}  // namespace orvik::bridge
