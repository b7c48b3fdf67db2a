#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "api/http_server.h"
#include "api/server.h"
#include "app/commands.h"
#include "app/flags.h"
#include "app/key_file.h"
#include "app/serve_helpers.h"
#include "core/async.h"
#include "core/files.h"
#include "core/log.h"
#include "ocr/pool.h"

namespace orvik::app {

// Starts the bridge client when a bridge address is configured or stored by enrolment.
// Defined with the bridge; returns the line to print, or "" when there is no bridge.
std::string startBridge(api::Server& srv, const std::string& stateDir, std::string url, std::string id,
                        std::string token, const std::string& apiToken);

Error serve(const std::vector<std::string>& args) {
  FlagSet fs("serve");
  auto* addr = fs.str("addr", "127.0.0.1:7900", "待ち受け先");
  auto* server = fs.str("server", env("ORVIK_SERVER", kDefaultServer), "Orvik Remote サーバー");
  auto* token = fs.str("token", env("ORVIK_TOKEN", ""), "API トークン");
  auto* keyPath = fs.str("key", env("ORVIK_KEY", ""), "コントローラー鍵のファイル");
  auto* org = fs.str("org-token", env("ORVIK_ORG_TOKEN", ""), "組織トークン");
  auto* ocrOption = fs.str("ocr", env("ORVIK_OCR", ""), "文字認識のコマンド(画像を標準入力で渡す)");
  auto* name = fs.str("name", "", "端末側に名乗る名前");
  auto* state = fs.str("state", defaultStateDir(), "設定の置き場");
  auto* bridge = fs.str("bridge", env("ORVIK_BRIDGE_URL", ""), "vendrel の受け口(wss://…/ws)");
  auto* bridgeID = fs.str("bridge-id", env("ORVIK_BRIDGE_ID", ""), "vendrel で払い出された ID");
  auto* bridgeToken = fs.str("bridge-token", env("ORVIK_BRIDGE_TOKEN", ""), "vendrel で払い出された合言葉");
  fs.parseOrExit(args);

  std::string viewerName = name->empty() ? defaultViewerName() : *name;

  std::optional<viewer::Key> key;
  if (!keyPath->empty()) {
    auto k = loadKey(*keyPath);
    if (!k) return k.err;
    std::string pub = k->Pub.size() > 14 ? k->Pub.substr(0, 14) + "…" : k->Pub;
    std::fprintf(stderr, "コントローラー鍵: %s (%s)\n", k->Label.c_str(), pub.c_str());
    key = *k;
  }

  std::string tok = *token;
  if (tok.empty()) {
    auto t = ensureToken(*state);
    if (!t) return t.err;
    tok = *t;
  }
  if (auto e = checkLocal(*addr)) return e;

  // "builtin" / "builtin:LANGS": the built-in engine's worker pool instead of a command.
  auto builtin = ocr::parseBuiltin(*ocrOption);
  if (builtin && builtin->err) return builtin->err;
  auto words = splitCmd(*ocrOption);
  if (!words.empty()) {
    std::string joined;
    for (auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    std::fprintf(stderr, "文字認識: %s\n", joined.c_str());
  }

  api::Server srv;
  srv.Token = tok;
  srv.ServerURL = *server;
  srv.Org = *org;
  srv.Name = viewerName;
  srv.Key = key;
  srv.StateDir = *state;
  if (builtin)
    srv.OCR.Builtin = ocr::Pool::make({ocr::selfExe(), builtin->langs, 0});
  else
    srv.OCR.Cmd = words;

  api::HttpServer http(srv.Handler());
  if (auto e = http.listen(*addr)) return e;
  std::string listenAddr = http.address();
  srv.ListenAddr = listenAddr;

  if (auto e = writeEndpoint(*state, listenAddr, tok)) std::fprintf(stderr, "設定を書けません: %s\n", e.msg.c_str());

  std::printf("%s %s — http://%s\n", kProduct, kVersion, listenAddr.c_str());
  std::printf("サーバー: %s\n", server->c_str());
  std::printf("トークン: %s\n", tok.c_str());
  std::printf("設定:     %s\n", joinPath(*state, kStateFile).c_str());
  std::printf("画面:     http://%s/?token=%s\n", listenAddr.c_str(), tok.c_str());
  std::fflush(stdout);

  std::string bridgeLine = startBridge(srv, *state, *bridge, *bridgeID, *bridgeToken, tok);
  if (!bridgeLine.empty()) {
    std::printf("%s\n", bridgeLine.c_str());
    std::fflush(stdout);
  }

  // Shutdown on the first SIGINT or SIGTERM; later signals change nothing.
  asio::signal_set sigs(loop(), SIGINT, SIGTERM);
  bool shuttingDown = false;
  std::function<void(const boost::system::error_code&, int)> onSignal;
  onSignal = [&](const boost::system::error_code& ec, int) {
    if (ec) return;
    sigs.async_wait(onSignal);
    if (shuttingDown) return;
    shuttingDown = true;
    std::fputs("\n終了します…\n", stderr);
    std::fflush(stderr);
    spawn([&]() -> task<void> {
      co_await http.shutdown(std::chrono::seconds(5));
      co_await srv.CloseAll();
      if (srv.OCR.Builtin) co_await srv.OCR.Builtin->shutdown();
      loop().stop();
    });
  };
  sigs.async_wait(onSignal);

  http.start();
  loop().run();
  return {};
}

}  // namespace orvik::app
