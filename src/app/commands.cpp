/*
 * Turns the process arguments into one subcommand run and an exit status. runMain takes the first
 * argument as the command and hands the remaining ones to that command's function. The Error it
 * returns decides the result: empty gives 0, anything else is printed on standard error and gives
 * 1. A missing or unknown command prints the usage text and gives 2.
 */
#include "app/commands.h"

#include <csignal>
#include <cstdio>
#include <string>

#include "app/flags.h"
#include "ocr/worker.h"

namespace orvik::app {

// Adjacent literals are joined at compile time, so ORVIK_VERSION and ORVIK_DEFAULT_SERVER must be
// string literal macros. The option list is kept by hand beside defineEngineFlags in engine.cpp; a
// change to an option there needs one here.
static const char* kUsage =
    "Orvik Remote for Agent " ORVIK_VERSION " — 自動で動くもの(AI)のための、画面の無いビューア\n"
    "\n"
    "  orvik-remote-agent serve [オプション]          ローカル API を出して待つ\n"
    "  orvik-remote-agent mcp [オプション]            MCP サーバーとして標準入出力で話す(モデルのクライアントが起動する)\n"
    "  orvik-remote-agent keygen [オプション]         コントローラー鍵を作る\n"
    "  orvik-remote-agent shot <ID> <パスコード> <出力.jpg>  1 枚撮って終わる(疎通確認)\n"
    "  orvik-remote-agent bridge-login [オプション]   vendrel に名乗り出て身分証をもらう\n"
    "\n"
    "serve のオプション:\n"
    "  --addr 127.0.0.1:7900      待ち受け先\n"
    "  --server <URL>             Orvik Remote サーバー(既定 " ORVIK_DEFAULT_SERVER ")\n"
    "  --token <文字列>            API トークン(既定は起動時に作って設定ファイルへ書く)\n"
    "  --key <ファイル>            コントローラー鍵。付けるとパスコード無しで繋げる\n"
    "  --org-token <文字列>        組織トークン(任意)\n"
    "  --ocr <コマンド>            文字認識。画像を標準入力で渡し、標準出力を読む\n"
    "                             例) --ocr \"tesseract stdin stdout -l jpn+eng --psm 6 tsv\"\n"
    "  --name <文字列>             端末側に名乗る名前(既定 Orvik Remote for Agent@<ホスト名>)\n"
    "  --state <ディレクトリ>       設定とトークンの置き場\n"
    "  --bridge <URL>             vendrel の受け口(wss://…/ws)。指定すると自分から繋ぎに行く\n"
    "  --bridge-id <文字列>        vendrel で払い出された ID\n"
    "  --bridge-token <文字列>     vendrel で払い出された合言葉\n"
    "\n"
    "mcp のオプションは serve と同じです。--addr の既定は空いているポート(127.0.0.1:0)、\n"
    "--addr \"\" で HTTP を出しません。設定ファイルは書きません。\n"
    "\n"
    "環境変数 ORVIK_SERVER / ORVIK_TOKEN / ORVIK_ORG_TOKEN / ORVIK_KEY / ORVIK_OCR /\n"
    "         ORVIK_BRIDGE_URL / ORVIK_BRIDGE_ID / ORVIK_BRIDGE_TOKEN でも指定できます。\n";

std::string usageText() { return kUsage; }

int runMain(int argc, char** argv) {
  // Writes to a peer that went away (a child's closed pipe) must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string cmd = args[0];
  // The command word is dropped: for "keygen --state d", cmd is "keygen" and rest is {"--state",
  // "d"}.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // The built-in recognition engine's worker process, started by serve; not for people.
  if (cmd == ocr::kWorkerCommand) return ocr::workerMain(rest);
  // Help that was asked for is a success and gives 0, although the text goes to standard error
  // just as it does for a wrong command.
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    std::fputs(kUsage, stderr);
    return 0;
  }
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    std::printf("%s %s %s\n", kProduct, kVersion, kPlatform);
    return 0;
  }
  Error err;
  if (cmd == "serve") err = serve(rest);
  else if (cmd == "mcp") err = mcpServe(rest);
  else if (cmd == "keygen") err = keygen(rest);
  else if (cmd == "shot") err = shot(rest);
  else if (cmd == "bridge-login") err = bridgeLogin(rest);
  else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Sends out what the command left buffered on standard output before an error line follows on
  // standard error.
  std::fflush(stdout);
  if (err) {
    std::fprintf(stderr, "エラー: %s\n", err.msg.c_str());
    return 1;
  }
  return 0;
}

}  // namespace orvik::app
