#include "bridge/raw_json.h"

#include <vector>

#include "core/json.h"

namespace orvik::bridge {

namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipWs(std::string_view s, size_t& i) {
  while (i < s.size() && isWs(s[i])) ++i;
}

// Moves i past a string token that starts at s[i] == '"'. False when it never ends.
bool skipString(std::string_view s, size_t& i) {
  ++i;
  while (i < s.size()) {
    char c = s[i++];
    if (c == '\\') {
      if (i >= s.size()) return false;
      ++i;
    } else if (c == '"') {
      return true;
    }
  }
  return false;
}

// Moves i past one JSON value. Structure only: the caller has already checked the text.
bool skipValue(std::string_view s, size_t& i) {
  if (i >= s.size()) return false;
  char c = s[i];
  if (c == '"') return skipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        if (!skipString(s, i)) return false;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      else if (d == '}' || d == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  size_t start = i;
  while (i < s.size() && !isWs(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i > start;
}

bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Entry {
  std::string key;
  size_t start, end;
};

}  // namespace

std::optional<std::string> rawMember(std::string_view s, std::string_view key) {
  std::vector<Entry> entries;
  size_t i = 0;
  skipWs(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  skipWs(s, i);
  if (i < s.size() && s[i] == '}') return std::nullopt;
  for (;;) {
    skipWs(s, i);
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    size_t ks = i;
    if (!skipString(s, i)) return std::nullopt;
    // Keys may hold escapes ("b\u006fdy"): compare the decoded text.
    auto k = parseJson(s.substr(ks, i - ks));
    if (!k || !k->is_string()) return std::nullopt;
    skipWs(s, i);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    skipWs(s, i);
    size_t vs = i;
    if (!skipValue(s, i)) return std::nullopt;
    entries.push_back(Entry{k->get<std::string>(), vs, i});
    skipWs(s, i);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] == '}') break;
    return std::nullopt;
  }

  std::string name;
  bool found = false;
  for (auto& e : entries)
    if (e.key == key) {
      name = e.key;
      found = true;
    }
  if (!found)
    for (auto& e : entries)
      if (foldEqual(e.key, key)) {
        name = e.key;
        found = true;
        break;
      }
  if (!found) return std::nullopt;
  const Entry* last = nullptr;
  for (auto& e : entries)
    if (e.key == name) last = &e;
  return std::string(s.substr(last->start, last->end - last->start));
}

}  // namespace orvik::bridge
