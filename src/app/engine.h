#pragma once
// What `serve` and `mcp` both run: the options with their environment defaults, the API server
// record, its loopback listener with every route (the MCP endpoint among them), the MCP tools
// over the same engine, and the bridge.
#include <boost/asio/signal_set.hpp>
#include <functional>
#include <memory>
#include <string>

#include "api/server.h"
#include "app/flags.h"
#include "core/error.h"
#include "http/http_server.h"
#include "mcp/protocol.h"
#include "mcp/tools.h"

namespace orvik::app {

struct EngineFlags {
  std::string *addr, *server, *token, *keyPath, *org, *ocr, *name, *state, *bridge, *bridgeID, *bridgeToken;
};
// Defines the engine's options on `fs`; only the listener's default address differs.
EngineFlags defineEngineFlags(FlagSet& fs, const std::string& defaultAddr);

struct Engine {
  api::Server srv;
  std::unique_ptr<http::HttpServer> http;  // null when no address was given
  std::string listenAddr;
  std::unique_ptr<mcp::EngineTools> tools;
  std::unique_ptr<mcp::Core> httpCore;  // behind POST /mcp

  // Stops accepting, lets running requests end (5 s at most), closes every session, lets the
  // recognition workers go, then stops the loop. The order matters: what a request holds is
  // let go while its session is still there.
  task<void> shutdown();
};

// Loads the controller key, takes the token (the option, else the state file's, else a fresh
// one, which is not written anywhere here), checks the address and listens on it; with
// `httpOptional` an empty address means no listener. The listener accepts once start() is
// called. The key and OCR lines go to standard error.
Result<std::unique_ptr<Engine>> startEngine(const EngineFlags& f, bool httpOptional);

// The bridge, when one is configured or stored by enrolment: the line to print, or "".
std::string startEngineBridge(Engine& e, const EngineFlags& f);

// Shutdown on the first SIGINT or SIGTERM ("終了します…" on standard error, then `stop`); later
// signals change nothing. Lives as long as the loop runs.
class ShutdownOnSignal {
 public:
  explicit ShutdownOnSignal(std::function<void()> stop);
  ShutdownOnSignal(const ShutdownOnSignal&) = delete;
  ShutdownOnSignal& operator=(const ShutdownOnSignal&) = delete;

 private:
  void arm();
  asio::signal_set sigs_;
  std::function<void()> stop_;
  bool done_ = false;
};

}  // namespace orvik::app
