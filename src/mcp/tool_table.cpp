// The tool table: what a model reads before it calls anything. Descriptions say what a tool
// does, what it answers and what to do next; the input schemas are checked before a tool runs.
// Every field is described, every position says whether it is a centre or a top-left corner.
// The table is a document of its own (src/mcp/tools.json, built into the program), with the
// schema parts that several tools share written once (src/mcp/tool_parts.json): a
// "$use": "name" member in the table stands for the members of the part of that name, in its
// place.
#include "mcp/tool_documents.h"
#include "mcp/tools.h"

namespace orvik::mcp {

namespace {

// The table with each {"$use": "name"} replaced by the shared part of that name.
Json expandShared(Json node, const Json& shared) {
  if (node.is_object()) {
    auto use = node.find("$use");
    if (use != node.end()) {
      // The members written beside "$use" keep their places; the shared part stands where
      // "$use" does.
      Json out = Json::object();
      for (auto& [k, v] : node.items()) {
        if (k != "$use") {
          out[k] = std::move(v);
          continue;
        }
        for (const auto& [sk, sv] : shared.at(v.get<std::string>()).items()) out[sk] = sv;
      }
      return expandShared(std::move(out), shared);
    }
    for (auto& [k, v] : node.items()) v = expandShared(std::move(v), shared);
  } else if (node.is_array()) {
    for (auto& v : node) v = expandShared(std::move(v), shared);
  }
  return node;
}

// A failed call answers {"error", "code", ...} as its structured result: each output schema
// takes that shape beside its own, so that clients which check results against it accept both.
Json withFailureShape(Json table) {
  for (auto& t : table) {
    auto out = t.find("outputSchema");
    if (out == t.end()) continue;
    Json& s = *out;
    Json required = s.contains("required") ? s["required"] : Json::array();
    s.erase("required");
    Json& props = s["properties"];
    props["error"] = Json::object({{"type", "string"},
                                   {"description", "Only when the call failed: what happened and what to do next, the error's "
                                                   "stable name and the program's message."}});
    props["code"] = Json::object({{"type", "string"}, {"description", "Only when the call failed: the error's stable name."}});
    if (!props.contains("candidates"))
      props["candidates"] = Json::object({{"type", "array"},
                                          {"items", Json::object({{"type", "object"}})},
                                          {"description", "Only when a target was not found: the nearest candidates."}});
    Json ok = Json::object({{"required", std::move(required)}});
    Json failed = Json::object({{"required", Json::array({"error", "code"})}});
    s["anyOf"] = Json::array({std::move(ok), std::move(failed)});
  }
  return table;
}

}  // namespace

const Json& toolDefinitions() {
  static const Json table =
      withFailureShape(expandShared(Json::parse(toolTableDocument()), Json::parse(toolPartsDocument())));
  return table;
}

}  // namespace orvik::mcp
