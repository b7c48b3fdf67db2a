/*
 * Walks a schema and a value together and returns the first mismatch as one line of text, where an
 * empty string means the value fits. The walk starts at the root with an empty path; check tests
 * the value itself, goes down into array items and object members with a longer path, and ends in
 * combinators, which calls check again on the same value for each branch. Branches are therefore
 * judged by whether their message is empty. The compiled patterns are the only state kept between
 * calls.
 */
#include "mcp/schema.h"

#include <cmath>
#include <map>
#include <regex>
#include <vector>

#include "core/text.h"

namespace orvik::mcp {

namespace {

// A type name not listed here matches no value.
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
    // 3.0 passes and 3.5 does not. The finite test is needed because the floor of infinity equals
    // infinity.
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

// The root has an empty path, so its messages carry no prefix.
std::string at(const std::string& path, const std::string& what) {
  return path.empty() ? what : path + ": " + what;
}

std::string child(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// The number of Unicode code points, as JSON Schema counts a string's length.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is the two bytes C3
  // A9 and adds 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Declared ahead because noBranch and combinators call check, and check ends by calling
// combinators.
std::string check(const Json& schema, const Json& v, const std::string& path);

const char* typeName(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_null()) return "null";
  // Names the stored form, so 3.0 is called "number" here although isType takes it as an integer.
  if (v.is_number_integer() || v.is_number_unsigned()) return "integer";
  return "number";
}

// The value's own members in a short form for a message: a string quoted, others as written.
std::string shown(const Json& v) {
  std::string s = v.is_string() ? goQuote(v.get<std::string>()) : dumpCompact(v);
  // Keeps the message short: 37 bytes and three dots make 40, the longest text returned.
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

// The branches of a oneOf/anyOf that a value may have meant: those whose "type" property allows
// the value's "type" member (how the action shapes are told apart), else all of them.
std::vector<const Json*> meantBranches(const Json& branches, const Json& v) {
  std::vector<const Json*> out;
  if (v.is_object() && v.contains("type"))
    for (const auto& b : branches) {
      auto p = b.find("properties");
      if (p == b.end() || !p->contains("type")) continue;
      const Json& t = (*p)["type"];
      // A branch whose "type" property has neither "const" nor "enum" does not count as meant.
      bool allows = t.contains("const") && t["const"] == v["type"];
      if (t.contains("enum"))
        for (const auto& x : t["enum"]) allows = allows || x == v["type"];
      if (allows) out.push_back(&b);
    }
  // Reached when the value has no "type" member or no branch allows the one it has.
  if (out.empty())
    for (const auto& b : branches) out.push_back(&b);
  return out;
}

// Why a value fits none of the branches: each meant branch's reason, named by its title.
std::string noBranch(const Json& branches, const Json& v, const std::string& path) {
  std::string msg;
  // Callers come here once no branch has fitted; the branches are checked again, this time for
  // their messages.
  for (const Json* b : meantBranches(branches, v)) {
    std::string e = check(*b, v, path);
    if (e.empty()) continue;
    if (b->contains("title") && (*b)["title"].is_string()) e += " (as " + (*b)["title"].get<std::string>() + ")";
    msg += (msg.empty() ? "" : "; or ") + e;
  }
  return msg.empty() ? at(path, "fits none of the allowed shapes") : msg;
}

std::string combinators(const Json& schema, const Json& v, const std::string& path) {
  if (auto all = schema.find("allOf"); all != schema.end() && all->is_array())
    for (const auto& b : *all)
      if (auto e = check(b, v, path); !e.empty()) {
        // A rule that says in words what it asks reads better than the keyword that failed.
        if (b.contains("description") && b["description"].is_string()) return at(path, b["description"].get<std::string>());
        return e;
      }
  if (auto any = schema.find("anyOf"); any != schema.end() && any->is_array() && !any->empty()) {
    bool one = false;
    // Once one branch fits, the short circuit leaves the rest unchecked.
    for (const auto& b : *any) one = one || check(b, v, path).empty();
    if (!one) {
      // Branches that differ only in what they require: name the members that would do.
      std::vector<std::string> names;
      for (const auto& b : *any)
        if (b.size() == 1 && b.contains("required") && b["required"].size() == 1) names.push_back(b["required"][0]);
      // The short message is used only if every branch has this form; otherwise it would leave out
      // a way to satisfy the rule.
      if (names.size() == any->size()) {
        std::string list;
        // For three names a, b and c the separators are none, ", " and " or ", giving: "a", "b" or
        // "c".
        for (size_t i = 0; i < names.size(); ++i) list += (i ? (i + 1 == names.size() ? " or " : ", ") : "") + goQuote(names[i]);
        return at(path, "needs one of " + list);
      }
      return noBranch(*any, v, path);
    }
  }
  if (auto one = schema.find("oneOf"); one != schema.end() && one->is_array() && !one->empty()) {
    int fits = 0;
    // Unlike anyOf, every branch must be checked, since a second fit is an error too.
    for (const auto& b : *one) fits += check(b, v, path).empty();
    if (fits > 1) return at(path, "fits more than one of the allowed shapes");
    if (fits == 0) return noBranch(*one, v, path);
  }
  // The message of a failed "if" is dropped: it only means that "then" does not apply.
  if (auto cond = schema.find("if"); cond != schema.end() && check(*cond, v, path).empty())
    if (auto then = schema.find("then"); then != schema.end())
      if (auto e = check(*then, v, path); !e.empty()) return e;
  return {};
}

std::string check(const Json& schema, const Json& v, const std::string& path) {
  // A schema that is not an object asks nothing, so any value passes.
  if (!schema.is_object()) return {};
  if (auto c = schema.find("const"); c != schema.end() && *c != v) return at(path, "must be " + shown(*c));
  // A wrong type returns at once, before any limit or member is looked at.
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
    if (!ok) return at(path, "expected " + names + ", got " + typeName(v) + " " + shown(v));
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
  // Limits bind only values of their own kind, here and below: a string passes "minimum" untested,
  // and "type" has to refuse it. The limits themselves are allowed values.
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
    if (auto p = schema.find("pattern"); p != schema.end() && p->is_string()) {
      // The table's own patterns, compiled once each.
      static std::map<std::string, std::regex> compiled;
      // The map has no lock, so checks must not run on two threads at once. A malformed pattern
      // throws std::regex_error instead of returning a message.
      auto it = compiled.find(p->get<std::string>());
      if (it == compiled.end()) it = compiled.emplace(p->get<std::string>(), std::regex(p->get<std::string>())).first;
      // A search accepts a match anywhere in the string, so a pattern needs ^ and $ to bind all of
      // it.
      if (!std::regex_search(v.get_ref<const std::string&>(), it->second))
        return at(path, "must match " + p->get<std::string>());
    }
  }
  if (v.is_array()) {
    double n = double(v.size());
    if (auto m = schema.find("minItems"); m != schema.end() && m->is_number() && n < m->get<double>())
      return at(path, "needs at least " + dumpCompact(*m) + " items");
    if (auto m = schema.find("maxItems"); m != schema.end() && m->is_number() && n > m->get<double>())
      return at(path, "takes at most " + dumpCompact(*m) + " items");
    // The third item is named "actions[2]" under the path "actions", and "items[2]" when the array
    // is the root value.
    if (auto items = schema.find("items"); items != schema.end())
      for (size_t i = 0; i < v.size(); ++i)
        if (auto e = check(*items, v[i], strf("%s[%zu]", path.empty() ? "items" : path.c_str(), i)); !e.empty())
          return e;
  }
  if (v.is_object()) {
    // Runs before the members are visited, so a missing property is reported ahead of an unknown
    // or ill-formed one.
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
      // Applies only to members "properties" does not name. Without "additionalProperties" such
      // members pass unchecked.
      if (!sub && extra != schema.end()) {
        if (extra->is_boolean() && !extra->get<bool>()) {
          std::string known;
          if (props)
            for (auto p = props->begin(); p != props->end(); ++p) known += (known.empty() ? "" : ", ") + p.key();
          return at(path, "unknown property " + goQuote(it.key()) + (known.empty() ? "" : " (known: " + known + ")"));
        }
        if (extra->is_object()) sub = &*extra;
      }
      if (sub)
        if (auto e = check(*sub, it.value(), child(path, it.key())); !e.empty()) return e;
    }
  }
  // Comes last, so a plain fault in the value or its members is reported before the longer branch
  // messages.
  return combinators(schema, v, path);
}

}  // namespace

std::string checkSchema(const Json& schema, const Json& value) { return check(schema, value, ""); }

}  // namespace orvik::mcp
