/*
 * Turns JSON messages into compact text, alone or as appended lines.
 */
#include "mcp/serialize.h"

namespace orvik::mcp {

std::string serialize(const Json& j) { return dumpCompact(j); }

void serializeLine(const Json& j, std::string& out) {
  out += dumpCompact(j);
  out += '\n';
}

}  // namespace orvik::mcp
