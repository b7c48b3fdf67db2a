// Messages from the bridge as its client reads them off the WebSocket: the command envelope,
// and for "orvik.http" the request it describes (method, path, query, the raw body) run through
// the local API's router in-process and recorded as the result that would be sent back.
#include <cstdlib>
#include <string_view>

#include "bridge/client.h"
#include "bridge/proxy.h"
#include "run_loop.h"
#include "sandbox.h"

using namespace orvik;

namespace {
const http::Router& router() {
  static auto r = fuzz::server().Handler();
  return *r;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)router();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cmd = bridge::parseCommand(text);
  if (!cmd || cmd->name != "orvik.http") return 0;
  fuzz::runOnLoop([](std::string params) -> task<void> {
    auto r = co_await bridge::proxy(router(), fuzz::kToken, std::move(params));
    // The result is sent back as JSON text.
    if (r) (void)dumpCompact(*r);
    else (void)r.err.msg.size();
  }(cmd->params.value_or("")));
  return 0;
}
