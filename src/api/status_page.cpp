// GET /: the status page. The page holds no secret; it asks the API for everything with the
// token the person gives it, so the route itself is not guarded.
#include "api/status_page.h"

#include <memory>
#include <mutex>

#include "api/server.h"
#include "core/files.h"

namespace orvik::api {

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string renderStatusPage(std::string_view stateFile, std::string_view port) {
  static constexpr std::string_view kMarker = "{{STATE_FILE}}";
  static constexpr std::string_view kPort = "{{PORT}}";
  std::string page = kStatusPageTemplate;
  if (auto at = page.find(kMarker); at != std::string::npos) page.replace(at, kMarker.size(), htmlEscape(stateFile));
  const std::string p = htmlEscape(port);
  for (auto at = page.find(kPort); at != std::string::npos; at = page.find(kPort, at + p.size())) page.replace(at, kPort.size(), p);
  return page;
}

std::string listenPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  auto close = addr.rfind(']');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close) || colon + 1 == addr.size())
    return "7900";
  return std::string(addr.substr(colon + 1));
}

H ui(Server& srv, Request&, Response& res) {
  // Made at the first request and served unchanged for the life of the process.
  static std::once_flag once;
  static std::shared_ptr<const std::string> page;
  std::call_once(once, [&] {
    // The SSH hint names the port this process really listens on.
    page = std::make_shared<const std::string>(
        renderStatusPage(joinPath(srv.StateDir, "orvik-remote-agent.json"), listenPort(srv.ListenAddr)));
  });
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("Content-Security-Policy",
                "default-src 'none'; img-src 'self' blob:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                "connect-src 'self'; base-uri 'none'; form-action 'none'");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Referrer-Policy", "no-referrer");
  res.writeHeader(200);
  res.sharedBody = page;
  co_return;
}

}  // namespace orvik::api
