#include "mcp/schema.h"

#include <cmath>

#include "core/text.h"

namespace orvik::mcp {

namespace {

bool isType(const Json& v, const std::string& t) {
  if (t == "object") return v.is_object();
  if (t == "array") return v.is_array();
  if (t == "string") return v.is_string();
  if (t == "boolean") return v.is_boolean();
  if (t == "null") return v.is_null();
  if (t == "number") return v.is_number();
  if (t == "integer") {
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

std::string at(const std::string& path, const std::string& what) {
  return path.empty() ? what : path + ": " + what;
}

std::string child(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// The number of Unicode code points, as JSON Schema counts a string's length.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string check(const Json& schema, const Json& v, const std::string& path) {
  if (!schema.is_object()) return {};
  if (auto t = schema.find("type"); t != schema.end()) {
    bool ok = false;
    std::string names;
    if (t->is_string()) {
      ok = isType(v, t->get<std::string>());
      names = t->get<std::string>();
    } else if (t->is_array()) {
      for (const auto& n : *t) {
        if (!n.is_string()) continue;
        ok = ok || isType(v, n.get<std::string>());
        names += (names.empty() ? "" : " or ") + n.get<std::string>();
      }
    } else {
      ok = true;
    }
    if (!ok) return at(path, "expected " + names);
  }
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
    bool found = false;
    for (const auto& x : *e) found = found || x == v;
    if (!found) {
      std::string list;
      for (const auto& x : *e) list += (list.empty() ? "" : ", ") + dumpCompact(x);
      return at(path, "expected one of " + list);
    }
  }
  if (v.is_number()) {
    double d = v.get<double>();
    if (auto m = schema.find("minimum"); m != schema.end() && m->is_number() && d < m->get<double>())
      return at(path, "must be at least " + dumpCompact(*m));
    if (auto m = schema.find("maximum"); m != schema.end() && m->is_number() && d > m->get<double>())
      return at(path, "must be at most " + dumpCompact(*m));
  }
  if (v.is_string()) {
    size_t n = codePoints(v.get_ref<const std::string&>());
    if (auto m = schema.find("minLength"); m != schema.end() && m->is_number() && double(n) < m->get<double>())
      return at(path, "must be at least " + dumpCompact(*m) + " characters long");
    if (auto m = schema.find("maxLength"); m != schema.end() && m->is_number() && double(n) > m->get<double>())
      return at(path, "must be at most " + dumpCompact(*m) + " characters long");
  }
  if (v.is_array()) {
    double n = double(v.size());
    if (auto m = schema.find("minItems"); m != schema.end() && m->is_number() && n < m->get<double>())
      return at(path, "needs at least " + dumpCompact(*m) + " items");
    if (auto m = schema.find("maxItems"); m != schema.end() && m->is_number() && n > m->get<double>())
      return at(path, "takes at most " + dumpCompact(*m) + " items");
    if (auto items = schema.find("items"); items != schema.end())
      for (size_t i = 0; i < v.size(); ++i)
        if (auto e = check(*items, v[i], strf("%s[%zu]", path.empty() ? "items" : path.c_str(), i)); !e.empty())
          return e;
  }
  if (v.is_object()) {
    if (auto req = schema.find("required"); req != schema.end() && req->is_array())
      for (const auto& k : *req)
        if (k.is_string() && !v.contains(k.get<std::string>()))
          return at(path, "missing required property " + goQuote(k.get<std::string>()));
    const Json* props = nullptr;
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object()) props = &*p;
    auto extra = schema.find("additionalProperties");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const Json* sub = nullptr;
      if (props)
        if (auto p = props->find(it.key()); p != props->end()) sub = &*p;
      if (!sub && extra != schema.end()) {
        if (extra->is_boolean() && !extra->get<bool>()) return at(path, "unknown property " + goQuote(it.key()));
        if (extra->is_object()) sub = &*extra;
      }
      if (sub)
        if (auto e = check(*sub, it.value(), child(path, it.key())); !e.empty()) return e;
    }
  }
  return {};
}

}  // namespace

std::string checkSchema(const Json& schema, const Json& value) { return check(schema, value, ""); }

}  // namespace orvik::mcp
