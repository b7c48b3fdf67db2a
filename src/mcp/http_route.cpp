#include "mcp/http_route.h"

#include <cctype>

#include "api/error_codes.h"
#include "core/text.h"
#include "mcp/serialize.h"

namespace orvik::mcp {

bool loopbackOrigin(std::string_view origin) {
  // An Origin is exactly scheme "://" host [":" port]: no user, path, query or fragment. The
  // host is compared as written (a loopback address or "localhost"); a URL parser's lenient
  // reading of it is not asked, so "127.0.0.1.evil.example" stays a foreign name.
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme(origin.substr(0, sep));
  for (char& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view hostPort = origin.substr(sep + 3);
  if (hostPort.empty() || hostPort.find_first_of("/?#@\\%") != std::string_view::npos) return false;
  for (char ch : hostPort)
    if (static_cast<unsigned char>(ch) <= ' ' || static_cast<unsigned char>(ch) >= 0x7f) return false;
  // The Host rule of the listener knows every loopback name and address, each compared whole.
  return http::hostAllowed(hostPort, "");
}

namespace {

std::optional<std::string> headerOf(const http::Request& req, std::string_view name) {
  for (auto& [k, v] : req.headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return trimSpace(v);
  }
  return std::nullopt;
}

void writeMessage(http::Response& res, int status, const Json& msg) {
  res.setHeader("Content-Type", "application/json");
  if (status >= 400)
    res.setHeader(http::kErrorCodeHeader, status == 403   ? "origin_refused"
                                          : status == 413 ? "body_too_large"
                                                          : "rpc_error");
  res.writeHeader(status);
  res.body = serialize(msg);
  res.body += '\n';
}

// NOLINTNEXTLINE(*-reference-coroutine-parameters): a handler, awaited at once by the router
task<void> serve(Core& core, http::Request& req, http::Response& res) {
  if (auto origin = headerOf(req, "Origin"); origin && !loopbackOrigin(*origin)) {
    Json e = Json::object();
    e["code"] = kInvalidRequest;
    e["message"] = "Origin not allowed: " + *origin;
    Json msg = Json::object();
    msg["jsonrpc"] = "2.0";
    msg["error"] = std::move(e);
    writeMessage(res, 403, msg);
    co_return;
  }
  if (req.body && req.body->size() > kMaxMessage) {
    // The same limit as a line of the standard input transport.
    writeMessage(res, 413, Core::parseErrorReply("message longer than 8 MiB"));
    co_return;
  }
  HttpHeaders h;
  h.protocolVersion = headerOf(req, "MCP-Protocol-Version");
  h.method = headerOf(req, "Mcp-Method");
  h.name = headerOf(req, "Mcp-Name");
  auto gone = req.clientGone();
  std::string_view body = req.body ? std::string_view(*req.body) : std::string_view();
  Reply r = co_await core.handle(body, &h, gone);
  if (gone && gone->fired()) co_return;  // the caller has gone: nobody to answer
  if (!r.message) {
    res.writeHeader(202);
    co_return;
  }
  writeMessage(res, r.status, *r.message);
}

}  // namespace

void addRoute(http::Router& router, Core& core) {
  router.add(
      "POST", "/mcp", [&core](http::Request& req, http::Response& res) { return serve(core, req, res); }, true);
}

}  // namespace orvik::mcp
