#pragma once
// The OpenAPI description of this API (docs/openapi.json), built into the program.
#include <string_view>

namespace orvik::api {

// The document's bytes exactly as in docs/openapi.json when the program was built.
std::string_view openAPIDocument();

}  // namespace orvik::api
