#pragma once
// The compact JSON text of an MCP message: the text of every answer (dumpCompact: <, > and &
// escaped, invalid UTF-8 replaced).
#include <string>

#include "core/json.h"

namespace orvik::mcp {

std::string serialize(const Json& j);
// The same text and a line feed, appended to `out`.
void serializeLine(const Json& j, std::string& out);

}  // namespace orvik::mcp
