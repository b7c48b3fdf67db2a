#pragma once
// The part of JSON Schema the tool schemas are written in, checked against a call's arguments:
// "type" (a name or a list of names), "properties", "required", "additionalProperties" (false
// or a schema), "items", "enum", "minimum", "maximum", "minLength", "maxLength", "minItems",
// "maxItems". Other keywords (descriptions, defaults) are ignored. "integer" accepts any number
// without a fraction, as JSON Schema does.
#include <string>

#include "core/json.h"

namespace orvik::mcp {

// "" when the value fits the schema, else one line naming where it does not, e.g.
// "sid: expected string" or "actions[2]: missing required property \"type\"".
std::string checkSchema(const Json& schema, const Json& value);

}  // namespace orvik::mcp
