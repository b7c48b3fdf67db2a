#pragma once
// The "orvik.http" command: one HTTP request described in JSON, run through the local API's
// router inside the process, its answer recorded in memory and returned as a JSON value.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/error.h"
#include "core/json.h"
#include "http/http.h"

namespace orvik::bridge {

// The command's parameters, as sent.
struct HttpParams {
  std::string Method;
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Query;  // in the order sent
  std::optional<std::string> Body;  // the raw JSON text of "body", byte for byte
};

// Decodes the raw "params" text. An empty text or null leaves every field empty; a text that
// is not JSON, or members of the wrong type, give the JSON reader's message.
Result<HttpParams> parseHttpParams(std::string_view raw);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hexadecimal); a blank becomes %20.
std::string urlEscape(std::string_view s);

// The request target (path and query) that the parameters describe, and the method; errors:
// "知らない指示です: orvik.http /" for an empty or root path, or the request builder's message
// for a method or target that no HTTP request can carry.
struct BuiltRequest {
  std::string method, target;
};
Result<BuiltRequest> buildRequest(const HttpParams& p);

// The result object of a recorded answer: "status", "content_type", one of "json" / "text" /
// "base64" (+ "bytes"), and the frame headers as plain members.
Json resultOf(const http::Response& res);

// The whole command: decode, build, serve through `handler` with the API token, record.
task<Result<Json>> proxy(const http::Router& handler, const std::string& apiToken, std::string rawParams);

}  // namespace orvik::bridge
