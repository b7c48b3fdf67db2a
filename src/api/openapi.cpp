// GET /openapi.json: the API description. It holds nothing secret, so the route is not guarded.
#include "api/openapi.h"

#include <memory>
#include <string>

#include "api/server.h"

namespace orvik::api {

H openapi(Server&, Request&, Response& res) {
  // One copy for the life of the process, sent without copying.
  static const auto doc = std::make_shared<const std::string>(openAPIDocument());
  res.setHeader("Content-Type", "application/json");
  res.writeHeader(200);
  res.sharedBody = doc;
  co_return;
}

}  // namespace orvik::api
