#include "core/json.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace orvik {

namespace {
// Values deeper than this are refused before parsing. Parsing itself would cope, but copying,
// comparing and writing a value recurse once per level, so a small message of nested brackets
// from any peer could otherwise exhaust the stack. Nothing this program reads nests anywhere
// near this deep.
constexpr int kMaxDepth = 64;

// The offset of the bracket that opens level kMaxDepth + 1, or npos when the text stays within
// the limit. Brackets inside strings do not count; malformed text is left to the parser.
size_t tooDeepAt(std::string_view s) {
  int depth = 0;
  bool inStr = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inStr) {
      if (c == '\\') ++i;
      else if (c == '"') inStr = false;
    } else if (c == '"') {
      inStr = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return i;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return std::string_view::npos;
}

// Worded like the parser's own complaints, which callers show after their own prefix.
std::string tooDeepError(std::string_view s, size_t at) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < at; ++i) {
    if (s[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return "parse error at line " + std::to_string(line) + ", column " + std::to_string(col) +
         ": syntax error while parsing value - nesting deeper than " + std::to_string(kMaxDepth) + " levels";
}
}  // namespace

std::optional<Json> parseJson(std::string_view text) {
  if (tooDeepAt(text) != std::string_view::npos) return std::nullopt;
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

static std::string cleanParseError(const std::string& what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
  auto p = what.find("] ");
  return p == std::string::npos ? what : what.substr(p + 2);
}

Result<Json> parseStrict(std::string_view text) {
  if (size_t at = tooDeepAt(text); at != std::string_view::npos) return Error(tooDeepError(text, at));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error(cleanParseError(e.what()));
  }
}

bool onlyWhiteSpace(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

namespace {
// Finds where the first JSON value in text ends, so that only that value is parsed.
// Returns npos when the value does not end within the text. On the way it notes in *deepAt the
// offset of the bracket that nests too deep (npos when none does), as tooDeepAt would.
size_t firstValueEnd(std::string_view s, size_t* deepAt) {
  *deepAt = std::string_view::npos;
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inStr = false;
    for (; i < s.size(); ++i) {
      char d = s[i];
      if (inStr) {
        if (d == '\\') ++i;
        else if (d == '"') inStr = false;
        continue;
      }
      if (d == '"') inStr = true;
      else if (d == '{' || d == '[') {
        if (++depth > kMaxDepth && *deepAt == std::string_view::npos) *deepAt = i;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return i + 1;
    }
    return std::string_view::npos;
  }
  // number, true, false, null: runs until a delimiter
  while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == ',' ||
                           s[i] == ']' || s[i] == '}' || s[i] == '{' || s[i] == '[' || s[i] == '"'))
    ++i;
  return i;
}
}  // namespace

Result<Json> parseFirstJson(std::string_view text) {
  if (onlyWhiteSpace(text)) return Error("EOF");
  size_t deep;
  size_t end = firstValueEnd(text, &deep);
  std::string_view v = end == std::string_view::npos ? text : text.substr(0, end);
  if (deep != std::string_view::npos) return Error(tooDeepError(v, deep));
  try {
    return Json::parse(v.begin(), v.end());
  } catch (const nlohmann::json::parse_error& e) {
    std::string m = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error ..."
    auto p = m.find("] ");
    if (p != std::string::npos) m = m.substr(p + 2);
    if (end == std::string_view::npos) m = "unexpected EOF: " + m;
    return Error(m);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

static std::string escapeHtml(std::string s) {
  // <, > and & can only stand inside strings in JSON text, so a plain replace is safe.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

namespace {

// Printable ASCII that JSON text carries as it is and the escaping above leaves alone.
struct PlainTable {
  bool ok[256] = {};
  PlainTable() {
    for (int c = 0x20; c <= 0x7E; ++c) ok[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};

bool plainText(const std::string& s) {
  static const PlainTable t;
  bool all = true;
  for (unsigned char c : s) all &= t.ok[c];  // no early exit: the loop stays branch-free
  return all;
}

std::string slowCompact(const Json& j) {
  return escapeHtml(j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

// Answers are mostly long strings of plain characters (the base64 of pictures): those are
// copied as they are instead of escaped byte by byte; everything else takes the library's way.
void putString(std::string& out, const std::string& s) {
  if (plainText(s)) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += slowCompact(Json(s));
  }
}

void putCompact(std::string& out, const Json& j) {
  if (j.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ',';
      first = false;
      putString(out, it.key());
      out += ':';
      putCompact(out, it.value());
    }
    out += '}';
  } else if (j.is_array()) {
    out += '[';
    for (size_t i = 0; i < j.size(); ++i) {
      if (i) out += ',';
      putCompact(out, j[i]);
    }
    out += ']';
  } else if (j.is_string()) {
    putString(out, j.get_ref<const std::string&>());
  } else {
    out += slowCompact(j);
  }
}

}  // namespace

std::string dumpCompact(const Json& j) {
  std::string out;
  putCompact(out, j);
  return out;
}

std::string dumpIndented(const Json& j) {
  return escapeHtml(j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace));
}

Json sortKeys(Json j) {
  if (!j.is_object()) return j;
  std::vector<std::pair<std::string, Json>> items;
  for (auto it = j.begin(); it != j.end(); ++it) items.emplace_back(it.key(), std::move(it.value()));
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [k, v] : items) out[k] = std::move(v);
  return out;
}

static bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (equalFoldAscii(i.key(), key)) return &i.value();
  return nullptr;
}

std::string str(const Json& obj, std::string_view key) {
  auto* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool isNumber(const Json& v) { return v.is_number(); }

int64_t truncToInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(v));
}

double num(const Json& obj, std::string_view key, double def) {
  auto* v = member(obj, key);
  return v && v->is_number() ? v->get<double>() : def;
}

int64_t integer(const Json& obj, std::string_view key, int64_t def) {
  auto* v = member(obj, key);
  if (!v || !v->is_number()) return def;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      return u > INT64_MAX ? INT64_MAX : static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
  }
  return truncToInt(v->get<double>());
}

bool boolOr(const Json& obj, std::string_view key, bool def) {
  auto* v = member(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : def;
}

const char* jsonKind(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

const Json* Reader::get(std::string_view key) {
  if (err_) return nullptr;
  auto* v = member(obj_, key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

void Reader::typeErr(std::string_view key, const Json& v, const char* want) {
  if (!err_) err_ = Error("json: cannot unmarshal " + std::string(jsonKind(v)) + " into field \"" + std::string(key) + "\" of type " + want);
}

Reader& Reader::text(std::string_view key, std::string& dst) {
  if (auto* v = get(key)) {
    if (v->is_string()) dst = v->get<std::string>();
    else typeErr(key, *v, "string");
  }
  return *this;
}

Reader& Reader::int64(std::string_view key, int64_t& dst) {
  if (auto* v = get(key)) {
    if (v->is_number_integer()) {
      if (v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX) typeErr(key, *v, "int64");
      else dst = v->get<int64_t>();
    } else typeErr(key, *v, "int");
  }
  return *this;
}

Reader& Reader::int32(std::string_view key, int& dst) {
  int64_t t = dst;
  int64(key, t);
  if (!err_) {
    if (t > INT32_MAX || t < INT32_MIN) {
      if (auto* v = member(obj_, key)) typeErr(key, *v, "int");
    } else dst = static_cast<int>(t);
  }
  return *this;
}

Reader& Reader::number(std::string_view key, double& dst) {
  if (auto* v = get(key)) {
    if (v->is_number()) dst = v->get<double>();
    else typeErr(key, *v, "float64");
  }
  return *this;
}

Reader& Reader::boolean(std::string_view key, bool& dst) {
  if (auto* v = get(key)) {
    if (v->is_boolean()) dst = v->get<bool>();
    else typeErr(key, *v, "bool");
  }
  return *this;
}

Reader& Reader::optBoolean(std::string_view key, std::optional<bool>& dst) {
  if (auto* v = get(key)) {
    if (v->is_boolean()) dst = v->get<bool>();
    else typeErr(key, *v, "bool");
  }
  return *this;
}

Reader& Reader::optNumber(std::string_view key, std::optional<double>& dst) {
  if (auto* v = get(key)) {
    if (v->is_number()) dst = v->get<double>();
    else typeErr(key, *v, "float64");
  }
  return *this;
}

Reader& Reader::textList(std::string_view key, std::vector<std::string>& dst) {
  if (auto* v = get(key)) {
    if (!v->is_array()) {
      typeErr(key, *v, "[]string");
      return *this;
    }
    std::vector<std::string> out;
    for (auto& e : *v) {
      if (e.is_null()) out.emplace_back();
      else if (e.is_string()) out.push_back(e.get<std::string>());
      else {
        typeErr(key, e, "string");
        return *this;
      }
    }
    dst = std::move(out);
  }
  return *this;
}

Reader& Reader::raw(std::string_view key, std::optional<Json>& dst) {
  if (err_) return *this;
  if (auto* v = member(obj_, key)) dst = *v;
  return *this;
}

Error expectObject(const Json& v, const char* what) {
  if (v.is_object() || v.is_null()) return {};
  return Error(std::string("json: cannot unmarshal ") + jsonKind(v) + " into value of type " + what);
}

Json jsonNumber(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) return Json(static_cast<int64_t>(v));
  return Json(v);
}

}  // namespace orvik
