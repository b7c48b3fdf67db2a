// Commands and hooks whose areas have not landed yet. Each area's file replaces its part here.
#include "api/server.h"
#include "app/commands.h"

namespace orvik::app {

Error shot(const std::vector<std::string>&) { return Error("未実装"); }
Error bridgeLogin(const std::vector<std::string>&) { return Error("未実装"); }
std::string startBridge(api::Server&, const std::string&, std::string, std::string, std::string, const std::string&) {
  return {};
}

}  // namespace orvik::app
