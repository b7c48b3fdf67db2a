/*
 * Matches requests to registered handlers, answers unknown paths, wrong methods and wrong tokens
 * itself, and gives handlers the helpers to read parameters and JSON bodies and to write answers.
 * The listener calls hostAllowed(), then precheck() with only the header in hand, then reads the
 * body and awaits serve(), which matches again, fills pathValues and runs the handler. What is
 * written meets in one Response, whose `wrote` flag makes the first status stick. All routes must
 * be added before requests are served, because match() hands out pointers into routes_.
 */
#include "http/http.h"

#include <openssl/crypto.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <set>

#include "core/text.h"
#include "core/url_text.h"

namespace orvik::http {

static bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts are needed: std::tolower is undefined for negative values, which bytes above 0x7F
  // become where char is signed.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string Request::path() const {
  auto q = target.find('?');
  return q == std::string::npos ? target : target.substr(0, q);
}

std::string Request::rawQuery() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::string Request::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return {};
}

// query() passes true and segMatch() false, so "a+b" reads as "a b" in a query but keeps its plus
// in a path value.
std::string percentDecode(std::string_view s, bool plusIsSpace) { return percentDecodeLenient(s, plusIsSpace); }

// Empty text does not count as digits, so hostPart() refuses "localhost:" with its bare colon.
static bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host part of a Host value without its port and brackets; nullopt when the value is not
// of the form host[:port].
static std::optional<std::string> hostPart(std::string_view v) {
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto rest = v.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return std::nullopt;
    return std::string(v.substr(1, close - 1));
  }
  auto colon = v.rfind(':');
  if (colon != std::string_view::npos) {
    if (!allDigits(v.substr(colon + 1))) return std::nullopt;
    v = v.substr(0, colon);
  }
  // A colon still left means an IPv6 address without brackets: "::1" lost ":1" as its port above,
  // and ":" remains.
  if (v.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(v);
}

bool hostAllowed(std::string_view host, std::string_view listenAddr) {
  if (host.empty()) return true;
  auto h = hostPart(host);
  if (!h || h->empty()) return false;
  if (ieq(*h, "localhost")) return true;
  if (auto own = hostPart(listenAddr); own && ieq(*h, *own)) return true;
  boost::system::error_code ec;
  // Parses literal addresses only and looks no name up, so a foreign name is refused whatever it
  // resolves to.
  auto ip = boost::asio::ip::make_address(*h, ec);
  if (ec) return false;
  if (ip.is_v4()) return ip.to_v4().is_loopback();
  auto v6 = ip.to_v6();
  if (v6.scope_id() != 0) return false;
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::string Request::query(std::string_view key) const {
  std::string q = rawQuery();
  size_t i = 0;
  // For "a=1&b" the parts are [0,3) and [4,5), then i = 6 ends the loop. i may equal the size,
  // after a trailing '&', and that empty part is skipped. A key without '=' gives "", the same as
  // an absent key.
  while (i <= q.size()) {
    size_t amp = q.find('&', i);
    if (amp == std::string::npos) amp = q.size();
    std::string_view part(q.data() + i, amp - i);
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string k = percentDecode(part.substr(0, eq), true);
      if (k == key) return eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1), true);
    }
    i = amp + 1;
  }
  return {};
}

std::string Request::pathValue(std::string_view key) const {
  auto it = pathValues.find(std::string(key));
  return it == pathValues.end() ? std::string() : it->second;
}

void Response::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers)
    if (ieq(k, name)) {
      // Replaces the value in place: the field keeps its position and the spelling of its first
      // name, and no second field is added.
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return {};
}

void Response::writeHeader(int code) {
  if (wrote) return;
  status = code;
  wrote = true;
}

static std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> segs;
  // A target such as "*" gets no segments and so fits no pattern that begins with '/'.
  if (p.empty() || p[0] != '/') return segs;
  for (std::string_view s : splitOn(p.substr(1), '/')) segs.emplace_back(s);
  return segs;
}

void Router::add(std::string method, std::string pattern, Handler h, bool guarded) {
  // Split before the pattern is moved into the route below.
  auto segs = splitPath(pattern);
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(segs), std::move(h), guarded});
}

std::vector<RouteInfo> Router::routes() const {
  std::vector<RouteInfo> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(RouteInfo{r.method, r.pattern, r.guarded});
  return out;
}

static bool segMatch(const std::vector<std::string>& pat, const std::vector<std::string>& segs,
                     std::map<std::string, std::string>* vals) {
  if (pat.size() != segs.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    const auto& ps = pat[i];
    // "{sid}" captures under the key "sid"; "{}" is too short and stays a literal. Literals are
    // compared with the segment still escaped.
    if (ps.size() > 2 && ps.front() == '{' && ps.back() == '}') {
      if (segs[i].empty()) return false;
      // Decoding comes after the split, so an escaped slash in a value cannot change the number of
      // segments.
      if (vals) (*vals)[ps.substr(1, ps.size() - 2)] = percentDecode(segs[i], false);
    } else if (ps != segs[i]) {
      return false;
    }
  }
  return true;
}

const Router::Route* Router::match(const Request& req, Response* res, std::map<std::string, std::string>* vals) const {
  auto segs = splitPath(req.path());
  // Methods of the routes whose path fits. If it stays empty the answer is 404, otherwise 405 with
  // the sorted list, such as "GET, HEAD, POST".
  std::set<std::string> allowed;
  for (auto& r : routes_) {
    if (!segMatch(r.segs, segs, nullptr)) continue;
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
    if (r.method == req.method || (req.method == "HEAD" && r.method == "GET")) {
      // Captured only for the chosen route: segMatch() may store values before a later segment
      // fails, and those must not leak into the result.
      if (vals) segMatch(r.segs, segs, vals);
      return &r;
    }
  }
  if (!res) return nullptr;
  if (allowed.empty()) {
    res->setHeader("Content-Type", "text/plain; charset=utf-8");
    res->setHeader("X-Content-Type-Options", "nosniff");
    res->setHeader(kErrorCodeHeader, errCodeName(ErrCode::NotFound));
    res->writeHeader(404);
    res->body = "404 page not found\n";
  } else {
    std::string allow;
    for (auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    res->setHeader("Allow", allow);
    res->setHeader("Content-Type", "text/plain; charset=utf-8");
    res->setHeader("X-Content-Type-Options", "nosniff");
    res->setHeader(kErrorCodeHeader, errCodeName(ErrCode::MethodNotAllowed));
    res->writeHeader(405);
    res->body = "Method Not Allowed\n";
  }
  return nullptr;
}

bool tokenEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Looks at every byte whatever differs, so the time taken does not tell how much of a guess was
  // right.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

static bool tokenOk(const Request& req, const std::string& token) {
  std::string v = req.header("Authorization");
  std::string_view s = v;
  // The prefix is optional and case-sensitive: "Bearer abc" and plain "abc" both compare as "abc".
  if (s.substr(0, 7) == "Bearer ") s.remove_prefix(7);
  return tokenEqual(s, token);
}

// Lets the listener refuse a request before its body is read. No path values are collected, as
// serve() matches again.
bool Router::precheck(Request& req, Response& res) const {
  const Route* r = match(req, &res, nullptr);
  if (!r) return true;
  if (r->guarded && !tokenOk(req, token_)) {
    writeErr(res, 401, ErrCode::Unauthorized, "トークンが違います");
    return true;
  }
  return false;
}

task<void> Router::serve(Request& req, Response& res) const {
  std::map<std::string, std::string> vals;
  const Route* r = match(req, &res, &vals);
  if (!r) co_return;
  if (r->guarded && !tokenOk(req, token_)) {
    writeErr(res, 401, ErrCode::Unauthorized, "トークンが違います");
    co_return;
  }
  req.pathValues = std::move(vals);
  co_await r->h(req, res);
  // Runs after the handler has finished, and leaves a Server-Timing the handler set itself alone.
  if (res.timing && res.wrote && res.header("Server-Timing").empty())
    res.setHeader("Server-Timing", res.timing->header());
}

Result<Json> decode(const Request& req) {
  if (!req.body) return Json();
  std::string_view b = *req.body;
  // Only the first 1048576 bytes are parsed. A longer body still decodes if its first JSON value
  // ends within them; otherwise the cut is reported as BodyTooLarge rather than as bad JSON.
  bool over = b.size() > kDecodeLimit;
  if (over) b = b.substr(0, kDecodeLimit);
  if (onlyWhiteSpace(b) && !over) return Json();
  auto j = parseFirstJson(b);
  if (!j.ok()) {
    if (over) return Error(ErrCode::BodyTooLarge, "本文が JSON ではありません: http: request body too large");
    // Depends on the parser's exact message text, so changing it there would turn this null result
    // into a NotJson error.
    if (j.err.msg == "EOF") return Json();
    return Error(ErrCode::NotJson, "本文が JSON ではありません: " + j.err.msg);
  }
  return std::move(j.value);
}

Error decodeInto(const Request& req, const std::function<void(Reader&)>& fill) {
  auto j = decode(req);
  if (!j.ok()) return j.err;
  // No body, or a literal null, counts as success without calling `fill`: the caller's record
  // keeps its defaults.
  if (j->is_null()) return {};
  if (auto e = expectObject(*j, "object")) return Error(ErrCode::NotJson, "本文が JSON ではありません: " + e.msg);
  Reader r(*j);
  fill(r);
  // Checked only after `fill` has returned, so on an error the record may be partly filled.
  if (!r.ok()) return Error(ErrCode::NotJson, "本文が JSON ではありません: " + r.error().msg);
  return {};
}

void writeJSON(Response& res, const Json& v) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  // Takes effect only if no status was written yet; a handler wanting 201 calls writeHeader(201)
  // first.
  res.writeHeader(200);
  res.body += dumpCompact(v);
  res.body += '\n';
}

// Meant for an untouched Response: after an earlier write the old status would stay and this body
// be appended to the old one. The listener therefore resets the Response before its 500.
void writeErr(Response& res, int status, const std::string& msg, std::string_view code) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.setHeader(kErrorCodeHeader, std::string(code));
  res.writeHeader(status);
  Json j = Json::object();
  j["error"] = msg;
  res.body += dumpCompact(j);
  res.body += '\n';
}

void writeErr(Response& res, int status, ErrCode code, const std::string& msg) {
  writeErr(res, status, msg, errCodeName(code));
}

// Unparsable text gives `def` just as empty text does, so the caller sees no error; range checks
// are left to the caller.
int64_t qint(std::string_view text, int64_t def) {
  if (text.empty()) return def;
  auto v = parseInt64(text);
  return v ? *v : def;
}

}  // namespace orvik::http
