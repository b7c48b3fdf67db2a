#include "mcp/http_route.h"

#include <boost/url/parse.hpp>

#include "api/error_codes.h"
#include "core/text.h"
#include "mcp/serialize.h"

namespace orvik::mcp {

bool loopbackOrigin(std::string_view origin) {
  auto u = boost::urls::parse_absolute_uri(origin);
  if (!u || !u->has_authority()) return false;
  if (u->scheme() != "http" && u->scheme() != "https") return false;
  if (u->encoded_host().empty()) return false;
  // The Host rule of the listener already knows every loopback name and address.
  return api::hostAllowed(u->encoded_host_and_port(), "");
}

namespace {

std::optional<std::string> headerOf(const api::Request& req, std::string_view name) {
  for (auto& [k, v] : req.headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return trimSpace(v);
  }
  return std::nullopt;
}

void writeMessage(api::Response& res, int status, const Json& msg) {
  res.setHeader("Content-Type", "application/json");
  if (status >= 400) res.setHeader(api::kErrorCodeHeader, status == 403 ? "origin_refused" : "rpc_error");
  res.writeHeader(status);
  res.body = serialize(msg);
  res.body += '\n';
}

task<void> serve(Core& core, api::Request& req, api::Response& res) {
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
  HttpHeaders h;
  h.protocolVersion = headerOf(req, "MCP-Protocol-Version");
  h.method = headerOf(req, "Mcp-Method");
  h.name = headerOf(req, "Mcp-Name");
  auto gone = req.clientGone();
  std::string body = req.body.value_or("");
  Reply r = co_await core.handle(body, &h, gone);
  if (gone && gone->fired()) co_return;  // the caller has gone: nobody to answer
  if (!r.message) {
    res.writeHeader(202);
    co_return;
  }
  writeMessage(res, r.status, *r.message);
}

}  // namespace

void addRoute(api::Router& router, Core& core) {
  router.add("POST", "/mcp", [&core](api::Request& req, api::Response& res) { return serve(core, req, res); }, true);
}

}  // namespace orvik::mcp
