#include <cstdio>

#include "app/commands.h"
#include "app/engine.h"
#include "ocr/pool.h"
#include "app/serve_helpers.h"
#include "core/async.h"
#include "core/files.h"

namespace orvik::app {

Error serve(const std::vector<std::string>& args) {
  FlagSet fs("serve");
  EngineFlags f = defineEngineFlags(fs, "127.0.0.1:7900");
  fs.parseOrExit(args);

  auto started = startEngine(f, false);
  if (!started) return started.err;
  Engine& e = **started;
  const std::string& listenAddr = e.listenAddr;
  const std::string& tok = e.srv.Token;
  // Caught from here on: a signal that comes while the start-up lines are printed is kept until
  // the loop runs, instead of ending the process the default way.
  ShutdownOnSignal signals([&e] { spawn(e.shutdown()); });

  if (auto err = writeEndpoint(*f.state, listenAddr, tok)) std::fprintf(stderr, "設定を書けません: %s\n", err.msg.c_str());

  std::printf("%s %s — http://%s\n", kProduct, kVersion, listenAddr.c_str());
  std::printf("サーバー: %s\n", f.server->c_str());
  std::printf("トークン: %s\n", tok.c_str());
  std::printf("設定:     %s\n", joinPath(*f.state, kStateFile).c_str());
  std::printf("画面:     http://%s/?token=%s\n", listenAddr.c_str(), tok.c_str());
  std::fflush(stdout);

  std::string bridgeLine = startEngineBridge(e, f);
  if (!bridgeLine.empty()) {
    std::printf("%s\n", bridgeLine.c_str());
    std::fflush(stdout);
  }


  e.http->start();
  loop().run();
  return {};
}

}  // namespace orvik::app
