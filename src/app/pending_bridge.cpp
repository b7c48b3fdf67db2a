// Placeholder until the bridge lands; delete this file then.
#include "api/server.h"
#include "app/commands.h"

namespace orvik::app {
Error bridgeLogin(const std::vector<std::string>&) { return Error("未実装"); }
std::string startBridge(api::Server&, const std::string&, std::string, std::string, std::string, const std::string&) {
  return {};
}
}  // namespace orvik::app
