#include "mcp/serialize.h"

namespace orvik::mcp {

namespace {

// Printable ASCII that JSON text carries as it is and dumpCompact does not escape.
struct PlainTable {
  bool ok[256] = {};
  PlainTable() {
    for (int c = 0x20; c <= 0x7E; ++c) ok[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
bool plain(const std::string& s) {
  static const PlainTable t;
  bool all = true;
  for (unsigned char c : s) all &= t.ok[c];  // no early exit: the loop stays branch-free
  return all;
}

void putString(std::string& out, const std::string& s) {
  if (plain(s)) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += dumpCompact(Json(s));
  }
}

void put(std::string& out, const Json& j) {
  if (j.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ',';
      first = false;
      putString(out, it.key());
      out += ':';
      put(out, it.value());
    }
    out += '}';
  } else if (j.is_array()) {
    out += '[';
    for (size_t i = 0; i < j.size(); ++i) {
      if (i) out += ',';
      put(out, j[i]);
    }
    out += ']';
  } else if (j.is_string()) {
    putString(out, j.get_ref<const std::string&>());
  } else {
    out += dumpCompact(j);
  }
}

}  // namespace

std::string serialize(const Json& j) {
  std::string out;
  put(out, j);
  return out;
}

void serializeLine(const Json& j, std::string& out) {
  put(out, j);
  out += '\n';
}

}  // namespace orvik::mcp
