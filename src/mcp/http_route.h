#pragma once
// The protocol over HTTP: POST /mcp on the local API's listener (the bearer token applies as to
// every route), the Streamable HTTP transport answering each message with one JSON object.
// Requests answer 200 with the JSON-RPC answer (400 and 404 for the errors the stateless
// revision gives those statuses); notifications and client answers 202 without a body. A
// request whose Origin is not a loopback page is refused (403). The server keeps no sessions:
// GET and DELETE are 405, as the router answers for any route.
#include "http/http.h"
#include "mcp/protocol.h"

namespace orvik::mcp {

void addRoute(http::Router& router, Core& core);

// Whether an Origin header names a page served from this machine's loopback address
// ("http://localhost:3000", "http://127.0.0.1", "http://[::1]:8080").
bool loopbackOrigin(std::string_view origin);

}  // namespace orvik::mcp
