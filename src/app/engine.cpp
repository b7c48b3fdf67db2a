/*
 * Builds and ends the engine that the long-running commands share. The caller defines the options,
 * parses them, and passes them to startEngine, which checks key, token, address and recognition
 * setting before it creates the Engine. startEngineBridge comes after that, since it needs the
 * finished server and its token. The tools, the MCP core and the route hook refer to the Engine's
 * own members, so the Engine must stay in place and outlive the serving.
 */
#include "app/engine.h"

#include <csignal>
#include <cstdio>

#include "app/key_file.h"
#include "app/serve_helpers.h"
#include "api/registry.h"
#include "mcp/http_route.h"
#include "ocr/pool.h"

namespace orvik::app {

// Defined with the bridge; returns the line to print, or "" when there is no bridge.
std::string startBridge(api::Server& srv, const std::string& stateDir, std::string url, std::string id,
                        std::string token, const std::string& apiToken);

// The returned pointers belong to fs, which must outlive their use, and carry the user's values
// only after fs has parsed. Environment values serve as defaults here, so an option on the command
// line wins over them.
EngineFlags defineEngineFlags(FlagSet& fs, const std::string& defaultAddr) {
  EngineFlags f;
  f.addr = fs.str("addr", defaultAddr, "待ち受け先");
  f.server = fs.str("server", env("ORVIK_SERVER", kDefaultServer), "Orvik Remote サーバー");
  f.token = fs.str("token", env("ORVIK_TOKEN", ""), "API トークン");
  f.keyPath = fs.str("key", env("ORVIK_KEY", ""), "コントローラー鍵のファイル");
  f.org = fs.str("org-token", env("ORVIK_ORG_TOKEN", ""), "組織トークン");
  f.ocr = fs.str("ocr", env("ORVIK_OCR", ""), "文字認識のコマンド(画像を標準入力で渡す)");
  f.name = fs.str("name", "", "端末側に名乗る名前");
  f.state = fs.str("state", defaultStateDir(), "設定の置き場");
  f.bridge = fs.str("bridge", env("ORVIK_BRIDGE_URL", ""), "vendrel の受け口(wss://…/ws)");
  f.bridgeID = fs.str("bridge-id", env("ORVIK_BRIDGE_ID", ""), "vendrel で払い出された ID");
  f.bridgeToken = fs.str("bridge-token", env("ORVIK_BRIDGE_TOKEN", ""), "vendrel で払い出された合言葉");
  return f;
}

Result<std::unique_ptr<Engine>> startEngine(const EngineFlags& f, bool httpOptional) {
  std::string viewerName = f.name->empty() ? defaultViewerName() : *f.name;

  std::optional<viewer::Key> key;
  if (!f.keyPath->empty()) {
    auto k = loadKey(*f.keyPath);
    if (!k) return k.err;
    // Only the first 14 bytes of a longer public key are shown.
    std::string pub = k->Pub.size() > 14 ? k->Pub.substr(0, 14) + "…" : k->Pub;
    std::fprintf(stderr, "コントローラー鍵: %s (%s)\n", k->Label.c_str(), pub.c_str());
    key = *k;
  }

  std::string tok = *f.token;
  if (tok.empty()) {
    auto t = ensureToken(*f.state);
    if (!t) return t.err;
    tok = *t;
  }
  // An empty address skips the check only when the listener is optional; otherwise it goes through
  // checkLocal like any other.
  if (!httpOptional || !f.addr->empty())
    if (auto e = checkLocal(*f.addr)) return e;

  // "builtin" / "builtin:LANGS": the built-in engine's worker pool instead of a command.
  auto builtin = ocr::parseBuiltin(*f.ocr);
  // Three outcomes: no value means the setting is not the built-in engine and is treated as a
  // command, a value with err stops the start, and a value without err selects the pool.
  if (builtin && builtin->err) return builtin->err;
  auto words = splitCmd(*f.ocr);
  if (!words.empty()) {
    std::string joined;
    for (auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    std::fprintf(stderr, "文字認識: %s\n", joined.c_str());
  }

  auto e = std::make_unique<Engine>();
  api::Server& srv = e->srv;
  srv.Token = tok;
  srv.ServerURL = *f.server;
  srv.Org = *f.org;
  srv.Name = viewerName;
  srv.Key = key;
  srv.StateDir = *f.state;
  if (builtin) {
    srv.OCR.Builtin = ocr::Pool::make({ocr::selfExe(), builtin->langs, 0});
    // Loaded workers while sessions are open, so that no read waits for one to start.
    std::weak_ptr<ocr::Pool> pool = srv.OCR.Builtin;
    // Holds the workers while at least one session is live and releases them at 0. The weak
    // pointer keeps this callback from extending the pool's life.
    srv.reg->onLive = [pool](size_t live) {
      if (auto p = pool.lock()) p->hold(live > 0);
    };
  } else
    srv.OCR.Cmd = words;

  // POST /mcp is on every router the server makes (the listener's and the bridge's).
  e->tools = std::make_unique<mcp::EngineTools>(srv);
  e->httpCore = std::make_unique<mcp::Core>(*e->tools, mcp::Core::Transport::Http);
  // The route hook keeps this raw pointer; it stays valid because the Engine that holds the hook
  // also owns the core.
  mcp::Core* core = e->httpCore.get();
  srv.ExtraRoutes.push_back([core](http::Router& r) { mcp::addRoute(r, *core); });

  if (!f.addr->empty()) {
    e->http = std::make_unique<http::HttpServer>(srv.Handler());
    if (auto err = e->http->listen(*f.addr)) return err;
    // Read back after listening because the given address may have port 0, where the system picks
    // the real port.
    e->listenAddr = e->http->address();
    srv.ListenAddr = e->listenAddr;
  }
  return e;
}

task<void> Engine::shutdown() {
  if (http) co_await http->shutdown(std::chrono::seconds(5));
  co_await srv.CloseAll();
  if (srv.OCR.Builtin) co_await srv.OCR.Builtin->shutdown();
  // Last, because the awaits above need a running loop to finish.
  loop().stop();
}

ShutdownOnSignal::ShutdownOnSignal(std::function<void()> stop)
    : sigs_(loop(), SIGINT, SIGTERM), stop_(std::move(stop)) {
  arm();
}

void ShutdownOnSignal::arm() {
  // One async_wait delivers one signal, so the handler arms again before acting. Later signals are
  // then still caught and dropped by done_ instead of ending the process. An error code, as on
  // cancellation, ends the chain. The handler captures this, so the object must outlive the wait.
  sigs_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    arm();
    if (done_) return;
    done_ = true;
    std::fputs("\n終了します…\n", stderr);
    std::fflush(stderr);
    stop_();
  });
}

std::string startEngineBridge(Engine& e, const EngineFlags& f) {
  // Passes the server's token and not the option, which is empty when the token came from
  // ensureToken.
  return startBridge(e.srv, *f.state, *f.bridge, *f.bridgeID, *f.bridgeToken, e.srv.Token);
}

}  // namespace orvik::app
