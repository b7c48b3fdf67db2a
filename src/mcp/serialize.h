#pragma once
// The compact JSON text of a message as the program writes every answer (dumpCompact: <, > and
// & escaped, invalid UTF-8 replaced), made faster for what MCP answers are mostly made of: long
// strings of plain characters, the base64 of screenshots.
#include <string>

#include "core/json.h"

namespace orvik::mcp {

std::string serialize(const Json& j);
// The same text and a line feed, appended to `out`.
void serializeLine(const Json& j, std::string& out);

}  // namespace orvik::mcp
