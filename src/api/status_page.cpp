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

std::string renderStatusPage(std::string_view stateFile) {
  static constexpr std::string_view kMarker = "{{STATE_FILE}}";
  std::string page = kStatusPageTemplate;
  if (auto at = page.find(kMarker); at != std::string::npos) page.replace(at, kMarker.size(), htmlEscape(stateFile));
  return page;
}

H ui(Server& srv, Request&, Response& res) {
  // Made at the first request and served unchanged for the life of the process.
  static std::once_flag once;
  static std::shared_ptr<const std::string> page;
  std::call_once(once, [&] {
    page = std::make_shared<const std::string>(renderStatusPage(joinPath(srv.StateDir, "orvik-remote-agent.json")));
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
