// `mcp`: the engine of `serve` speaking the Model Context Protocol on standard input and output,
// for a model client that starts the program itself. The loopback API and its status page stay
// available so that a person can watch what the model does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "app/commands.h"
#include "app/engine.h"
#include "app/serve_helpers.h"
#include "core/files.h"
#include "core/json.h"
#include "ocr/pool.h"
#include "mcp/stdio.h"

namespace orvik::app {

Error mcpServe(const std::vector<std::string>& args) {
  // Standard output carries protocol messages only. It is moved aside for them, and whatever
  // else would be printed there (by this program or a library) goes to standard error.
  int protoOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (protoOut < 0) return Error("標準出力を使えません");
  // A standard input or error the client closed would be taken by the next file or socket
  // opened (read as the client's messages, or written into by log lines): each becomes
  // /dev/null instead, an input that has ended and an output that goes nowhere.
  for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return Error("標準出力を使えません");

  FlagSet fs("mcp");
  // A client often starts this beside a running serve: a free port unless one is named.
  EngineFlags f = defineEngineFlags(fs, "127.0.0.1:0");
  fs.parseOrExit(args);

  // Where the token comes from, to say so (it is never printed: a client keeps this program's
  // standard error in its logs).
  const bool tokenGiven = !f.token->empty();
  bool tokenStored = false;
  if (!tokenGiven)
    if (auto data = readFile(joinPath(*f.state, kStateFile)))
      if (auto j = parseJson(*data); j && j->is_object()) tokenStored = !str(*j, "token").empty();

  auto started = startEngine(f, true);
  if (!started) return started.err;
  Engine& e = **started;
  mcp::Core core(*e.tools, mcp::Core::Transport::Stdio);
  mcp::StdioServer stdio(core, STDIN_FILENO, protoOut);
  bool stopping = false;
  auto stop = [&e, &stdio, &stopping]() {
    if (stopping) return;
    stopping = true;
    spawn([&e, &stdio]() -> task<void> {
      // Calls still running over standard input end first: what they hold is let go while
      // the sessions are still there.
      co_await stdio.stopCalls(std::chrono::seconds(1));
      co_await e.shutdown();
    });
  };

  ShutdownOnSignal signals(stop);

  // The state file stays as it is: local programs read it to find `serve`.
  std::fprintf(stderr, "%s %s — MCP(標準入出力)\n", kProduct, kVersion);
  std::fprintf(stderr, "サーバー: %s\n", f.server->c_str());
  if (e.http) {
    std::fprintf(stderr, "画面:     http://%s/\n", e.listenAddr.c_str());
    std::fprintf(stderr, "MCP:      http://%s/mcp\n", e.listenAddr.c_str());
    if (tokenGiven)
      std::fputs("トークン: --token(または ORVIK_TOKEN)で渡したもの\n", stderr);
    else if (tokenStored)
      std::fprintf(stderr, "トークン: %s の \"token\"\n", joinPath(*f.state, kStateFile).c_str());
    else
      std::fputs("トークン: この起動だけのもの(どこにも書きません。決めるには --token)\n", stderr);
  } else {
    std::fputs("画面:     なし(--addr が空です)\n", stderr);
  }
  std::string bridgeLine = startEngineBridge(e, f);
  if (!bridgeLine.empty()) std::fprintf(stderr, "%s\n", bridgeLine.c_str());
  std::fflush(stderr);

  // The client closing our input is the ordinary end.
  spawn([&stdio, stop]() -> task<void> {
    co_await stdio.run(std::chrono::seconds(5));
    stop();
  });

  if (e.http) e.http->start();
  loop().run();
  ::close(protoOut);
  return {};
}

}  // namespace orvik::app
