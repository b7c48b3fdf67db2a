#pragma once
// The tool table's documents (src/mcp/tools.json, src/mcp/tool_parts.json), built into the
// program, so the binary never reads the source tree.
#include <string_view>

namespace orvik::mcp {

std::string_view toolTableDocument();  // the tools in their fixed order
std::string_view toolPartsDocument();  // the schema parts the table's "$use" members name

}  // namespace orvik::mcp
