#include "bridge/proxy.h"

#include "bridge/raw_json.h"
#include "core/text.h"
#include "core/url_text.h"
#include "http/in_process.h"

namespace orvik::bridge {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An HTTP method is a token (RFC 9110): visible ASCII without separators.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  static const std::string_view extra = "!#$%&'*+-.^_`|~";
  for (unsigned char c : m) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              extra.find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The path is neither escaped nor validated beyond what a request target must be: no control
// characters (they would split or corrupt the request line) and only complete %XX escapes.
Error checkTarget(const std::string& target) {
  for (size_t i = 0; i < target.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (c < 0x20 || c == 0x7f) return Error("parse " + goQuote(target) + ": invalid control character in URL");
    if (c == '%') {
      if (i + 2 >= target.size() || !isHex(target[i + 1]) || !isHex(target[i + 2])) {
        std::string esc = target.substr(i, std::min<size_t>(3, target.size() - i));
        return Error("parse " + goQuote(target) + ": invalid URL escape " + goQuote(esc));
      }
    }
  }
  return {};
}

constexpr size_t kTextLimit = 65536;


}  // namespace

std::string urlEscape(std::string_view s) { return percentEncode(s, false); }

Result<HttpParams> parseHttpParams(std::string_view raw) {
  HttpParams p;
  if (raw.empty()) return p;
  auto j = parseStrict(raw);
  if (!j) return j.err;
  if (auto e = expectObject(*j, "httpParams")) return e;
  if (j->is_null()) return p;
  Reader r(*j);
  r.text("method", p.Method).text("path", p.Path);
  if (!r.ok()) return r.error();
  if (const Json* q = member(*j, "query"); q && !q->is_null()) {
    if (!q->is_object())
      return Error(std::string("json: cannot unmarshal ") + jsonKind(*q) + " into field \"query\" of type map[string]string");
    for (auto& [k, v] : q->items()) {
      if (v.is_null()) {
        p.Query.emplace_back(k, "");
      } else if (v.is_string()) {
        p.Query.emplace_back(k, v.get<std::string>());
      } else {
        return Error(std::string("json: cannot unmarshal ") + jsonKind(v) + " into field \"query\" of type string");
      }
    }
  }
  // The body travels as the bytes that were sent, not as a re-serialised value.
  p.Body = rawMember(raw, "body");
  return p;
}

Result<BuiltRequest> buildRequest(const HttpParams& p) {
  BuiltRequest b;
  b.method = trimSpace(p.Method);
  for (auto& c : b.method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (b.method.empty()) b.method = "GET";
  std::string path = p.Path;
  if (path.empty() || path[0] != '/') path = "/" + path;
  if (path == "/") return Error("知らない指示です: orvik.http /", ErrKind::Unknown);
  b.target = path;
  if (!p.Query.empty()) {
    std::string q;
    for (auto& [k, v] : p.Query) {
      if (!q.empty()) q += '&';
      q += urlEscape(k) + "=" + urlEscape(v);
    }
    b.target += "?" + q;
  }
  if (!validMethod(b.method)) return Error("invalid method " + goQuote(b.method));
  if (auto e = checkTarget(b.target)) return e;
  return b;
}

Json resultOf(const http::Response& res) {
  Json out = Json::object();
  out["status"] = res.status;
  std::string ct = res.header("Content-Type");
  if (!ct.empty()) out["content_type"] = ct;
  std::string_view body = res.bodyView();
  if (ct.compare(0, 16, "application/json") == 0 && ct.size() >= 16) {
    if (auto j = parseJson(body)) out["json"] = std::move(*j);
    else out["text"] = std::string(body);
  } else if (ct.compare(0, 5, "text/") == 0 && ct.size() >= 5) {
    out["text"] = std::string(body);
  } else if (body.size() < kTextLimit && utf8Valid(body)) {
    out["text"] = std::string(body);
  } else {
    out["base64"] = b64Encode(body.data(), body.size());
    out["bytes"] = body.size();
  }
  static const std::pair<const char*, const char*> frameHeaders[] = {
      {"X-Frame-Seq", "frame-seq"},       {"X-Frame-Width", "frame-width"}, {"X-Frame-Height", "frame-height"},
      {"X-Frame-Age-Ms", "frame-age-ms"}, {"X-Frame-Stale", "frame-stale"},
  };
  for (auto& [h, name] : frameHeaders) {
    std::string v = res.header(h);
    if (!v.empty()) out[name] = v;
  }
  return out;
}

// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once by the client
task<Result<Json>> proxy(const http::Router& handler, const std::string& apiToken, std::string rawParams) {
  auto p = parseHttpParams(rawParams);
  if (!p) co_return p.err;
  auto b = buildRequest(*p);
  if (!b) co_return b.err;
  std::optional<std::string> body;
  if (p->Body && !p->Body->empty()) body = *p->Body;
  auto res = co_await http::callInProcess(handler, b->method, b->target, apiToken, std::move(body));
  co_return resultOf(res);
}

}  // namespace orvik::bridge
