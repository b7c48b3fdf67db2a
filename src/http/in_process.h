#pragma once
// Requests this process makes of its own API: served by the router without a socket, on the
// same road as a caller on loopback (routing, token check, handler). The bridge's "orvik.http"
// command and the MCP tools call the API this way.
#include <memory>
#include <optional>
#include <string>

#include "core/async.h"
#include "http/http.h"

namespace orvik::http {

// One request as the API's own client: it carries the bearer `token` and says its body is JSON;
// `body` absent means the request has none. `gone` stands for the caller: when it fires, the
// routes' waits end as they do when a listener's caller closes its connection, and the answer
// may then be left unwritten (Response::wrote false). Null: the caller cannot go away.
// `router` must outlive the call.
task<Response> callInProcess(const Router& router, std::string method, std::string target, std::string token,
                             std::optional<std::string> body, std::shared_ptr<OnceSignal> gone = nullptr);

}  // namespace orvik::http
