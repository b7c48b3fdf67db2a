// The program as a user runs it: exit statuses, printed lines, the state file, signals.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/files.h"
#include "core/json.h"
#include "integration/bridge/bridge_sim.h"
#include "support/process.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono;

namespace {
std::string agent() { return binPath("orvik-remote-agent"); }
// A file that cannot be opened gives an empty string, not an error, so a missing file shows up in
// the checks made on the text.
std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
// Callers test it as a prefix of standard error, newline included. The version number is written
// out again in the version and start-up checks below, so all of them change together.
const char* kUsageFirstLine = "Orvik Remote for Agent 0.3.19 — 自動で動くもの(AI)のための、画面の無いビューア\n";
}  // namespace

TEST(Dispatch, CommandWordsAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usageOnStderr;
  } cases[] = {
      {{}, 2, true},           {{"help"}, 0, true},  {{"-h"}, 0, true},     {{"--help"}, 0, true},
      {{"Serve"}, 2, true},    {{"-help"}, 2, true}, {{"bogus"}, 2, true},
  };
  for (auto& c : cases) {
    std::vector<std::string> argv = {agent()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProc(argv);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "<none>" : c.args[0]);
    // rfind with start position 0 can match only at the very beginning, which makes it a prefix
    // test. The same idiom is used throughout these tests.
    EXPECT_EQ(r.err.rfind(kUsageFirstLine, 0) == 0, c.usageOnStderr);
    EXPECT_EQ(r.out, "");
  }
  auto help = runProc({agent(), "help"});
  EXPECT_NE(help.err.find("                             例) --ocr \"tesseract stdin stdout -l jpn+eng --psm 6 tsv\"\n"),
            std::string::npos);
  // The leading newline and the indentation pin a whole line, so the help text must end with
  // exactly this line and nothing after it.
  const std::string lastLine = "\n         ORVIK_BRIDGE_URL / ORVIK_BRIDGE_ID / ORVIK_BRIDGE_TOKEN でも指定できます。\n";
  // The sizes are unsigned: with a shorter help text the subtraction below would wrap around and
  // substr would throw, so the test stops here first.
  ASSERT_GE(help.err.size(), lastLine.size());
  EXPECT_EQ(help.err.substr(help.err.size() - lastLine.size()), lastLine);
  for (const char* v : {"version", "-v", "--version"}) {
    auto r = runProc({agent(), v});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Orvik Remote for Agent 0.3.19 linux/amd64\n");
  }
}

TEST(Serve, OptionErrorsExitWithTwoAndHelpWithZero) {
  auto bad = runProc({agent(), "serve", "--nope"});
  EXPECT_EQ(bad.status, 2);
  // The option was given with two dashes, but the message names it with one. The option list must
  // follow on the same stream.
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(bad.err.find("-addr string"), std::string::npos);
  auto missing = runProc({agent(), "serve", "--addr"});
  EXPECT_EQ(missing.status, 2);
  auto help = runProc({agent(), "serve", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("待ち受け先 (default \"127.0.0.1:7900\")"), std::string::npos);
}

// A value that parses as an option but is refused ends with 1, where a wrong option ends with 2.
// The name localhost is refused as well, and a missing host gets a different message from a
// missing port.
TEST(Serve, LoopbackRuleEndsWithStatusOne) {
  struct Case {
    const char* addr;
    const char* needle;
  } cases[] = {
      {"localhost:7900", "エラー: --addr はループバックだけです(指定: localhost)。\n"},
      {"0.0.0.0:7900", "(指定: 0.0.0.0)"},
      {":7900", "エラー: --addr にホストが要ります(例 127.0.0.1:7900)\n"},
      {"7900", "エラー: --addr が host:port ではありません: 7900\n"},
  };
  auto st = makeTempDir();
  for (auto& c : cases) {
    auto r = runProc({agent(), "serve", "--addr", c.addr, "--state", st});
    EXPECT_EQ(r.status, 1) << c.addr;
    EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
  }
}

TEST(Serve, StartUpLinesStateFileAndTokenReuse) {
  auto dir = makeTempDir() + "/state";
  {
    auto a = startAgent({"--token", "given-token", "--server", "http://127.0.0.1:9"}, {}, dir);
    EXPECT_EQ(a.token, "given-token");
    // The text after the last colon is the port. A "0" would mean the address is the one asked for
    // (any free port) and not the one really bound.
    std::string port = a.addr.substr(a.addr.rfind(':') + 1);
    EXPECT_NE(port, "0");
    std::string want = "Orvik Remote for Agent 0.3.19 — http://" + a.addr + "\n" +
                       "サーバー: http://127.0.0.1:9\n" + "トークン: given-token\n" + "設定:     " + dir +
                       "/orvik-remote-agent.json\n" + "画面:     http://" + a.addr + "/?token=given-token\n";
    // The whole of standard output is compared, so an extra line, a missing one or a changed order
    // fails here.
    EXPECT_EQ(a.proc.out, want);
    struct stat s;
    ASSERT_EQ(stat((dir + "/orvik-remote-agent.json").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    auto text = slurp(dir + "/orvik-remote-agent.json");
    EXPECT_NE(text.find("\"pid\": " + std::to_string(a.proc.pid)), std::string::npos);
    // The first process must be gone before the next one starts on the same directory, and its
    // state file must outlive it, because the token is read back from there.
    EXPECT_EQ(a.proc.signalAndWait(SIGTERM), 0);
  }
  // The next start without --token reuses the token of the state file.
  auto b = startAgent({}, {}, dir);
  EXPECT_EQ(b.token, "given-token");
  EXPECT_NE(b.proc.out.find("トークン: given-token\n"), std::string::npos);
  // ORVIK_TOKEN is trimmed; a command-line value is taken as written.
  EXPECT_EQ(b.proc.signalAndWait(SIGINT), 0);
  // A fresh directory holds no saved token, so the value can come only from the environment.
  auto c = startAgent({}, {"ORVIK_TOKEN=  env-token  "}, makeTempDir() + "/s");
  EXPECT_EQ(c.token, "env-token");
}

TEST(Serve, OcrLineAndUnwritableStateDirectory) {
  auto ro = makeTempDir();
  // Mode 0500 lets the owner list and enter the directory but not create a file in it.
  chmod(ro.c_str(), 0500);
  if (geteuid() == 0) {
    // root ignores permission bits: make the state "directory" a file instead.
    ro = makeTempDir() + "/file";
    // Nothing can be created beneath a regular file, whoever asks, so the state file cannot be
    // written for root either.
    writeFile(ro, "x");
  }
  Proc p = spawnProc({agent(), "serve", "--addr", "127.0.0.1:0", "--state", ro, "--token", "t", "--ocr",
                      "  tesseract  stdin 'a b'  "});
  ASSERT_TRUE(p.waitOutLine("画面:"));
  // Standard error is a separate stream: seeing the last line on standard output does not mean
  // that the warning has been read yet.
  p.readUntil([&](const std::string&) { return p.err.find("設定を書けません: ") != std::string::npos; }, 5000ms);
  EXPECT_NE(p.err.find("設定を書けません: "), std::string::npos) << p.err;
  // The command is split into words and printed with single spaces: the outer and doubled blanks
  // vanish, and 'a b' loses its quotes but keeps its inner space.
  EXPECT_NE(p.err.find("文字認識: tesseract stdin a b\n"), std::string::npos) << p.err;
  // The API still answers.
  auto addrLine = p.out.substr(p.out.find("http://") + 7);
  auto addr = addrLine.substr(0, addrLine.find('\n'));
  auto r = httpRequest(addr, "GET", "/sessions", "", {{"Authorization", "Bearer t"}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 401);
  EXPECT_EQ(p.signalAndWait(SIGTERM), 0);
}

// The second process shares both address and state directory with the running one. It has to fail
// on the bind before it writes anything, or the file would no longer describe the process that is
// still serving.
TEST(Serve, PortInUseLeavesTheStateFileAlone) {
  auto a = startAgent();
  auto before = slurp(a.state + "/orvik-remote-agent.json");
  auto r = runProc({agent(), "serve", "--addr", a.addr, "--state", a.state});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("エラー: listen tcp " + a.addr + ": bind: address already in use"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(a.state + "/orvik-remote-agent.json"), before);
}

TEST(Serve, SignalsShutDownOnceAndExitZero) {
  auto a = startAgent();
  ::kill(a.proc.pid, SIGINT);
  // The pause gives the first signal time to be delivered. Two pending signals of the same kind
  // would merge into one, and the second would test nothing.
  usleep(20000);
  ::kill(a.proc.pid, SIGINT);  // a second signal changes nothing
  EXPECT_EQ(a.proc.waitExit(10000ms), 0);
  EXPECT_NE(a.proc.err.find("\n終了します…\n"), std::string::npos);
  // The second search starts one byte past the first hit, so it finds something only if the
  // message was printed twice.
  EXPECT_EQ(a.proc.err.find("終了します…", a.proc.err.find("終了します…") + 1), std::string::npos);
}

TEST(Serve, MalformedAndUnauthorisedRequests) {
  auto a = startAgent();
  auto bad = rawExchange(a.addr, "NOT A REQUEST\r\n\r\n", 3000ms);
  EXPECT_EQ(bad.rfind("HTTP/1.1 400", 0), 0u) << bad;
  // A wrong token is refused without reading the body: the answer comes although the body
  // never arrives.
  auto t0 = steady_clock::now();
  auto wrong = rawExchange(a.addr,
                           "POST /sessions HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer nope\r\n"
                           "Content-Length: 1000000\r\n\r\n{",
                           5000ms);
  EXPECT_EQ(wrong.rfind("HTTP/1.1 401", 0), 0u) << wrong;
  EXPECT_NE(wrong.find("{\"error\":\"トークンが違います\"}\n"), std::string::npos);
  // The limit lies below the 5000 ms given to the exchange, so an answer that waited for the
  // missing 999,999 bytes of the body would fail here.
  EXPECT_LT(steady_clock::now() - t0, 3000ms);
  auto head = httpRequest(a.addr, "HEAD", "/", "");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(httpRequest(a.addr, "GET", "/nowhere").status, 404);
  // A known path with a method it does not take gives 405, while an unknown path gives 404.
  EXPECT_EQ(httpRequest(a.addr, "PATCH", "/sessions").status, 405);
}

TEST(Serve, HeaderThatNeverEndsIsCutOffAfterTenSeconds) {
  auto a = startAgent();
  auto t0 = steady_clock::now();
  // The blank line that ends a header is left out on purpose. The 20 s limit lies above the 15 s
  // bound below, so a connection that is never closed fails the test instead of passing as a
  // cut-off.
  auto out = rawExchange(a.addr, "GET /healthz HTTP/1.1\r\nHost: localhost\r\n", 20000ms);
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 15000ms);
  EXPECT_EQ(out.find("200 OK"), std::string::npos);
}

TEST(Keygen, WritesAPrivateKeyFileAndPrintsItsPublicHalf) {
  // Both levels are missing at this point, so keygen has to create them.
  auto dir = makeTempDir() + "/deep/er";
  auto path = dir + "/k.json";
  auto r = runProc({agent(), "keygen", "--out", path, "--label", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  auto text = slurp(path);
  // The offset 8 is the length of the searched text "pub": " with its quotes and space, so pubAt
  // is the first character of the key.
  auto pubAt = text.find("\"pub\": \"") + 8;
  auto pub = text.substr(pubAt, text.find('"', pubAt) - pubAt);
  // 32 bytes in base64 take 44 characters: ten full groups of three bytes give 40, and the last
  // two bytes give three characters and one '='.
  EXPECT_EQ(pub.size(), 44u);
  EXPECT_EQ(pub.back(), '=');
  // This fixes the order of the members and the two-space indentation. The empty label given on
  // the command line is kept, while leaving the option out gives the default name checked further
  // down.
  EXPECT_EQ(text.rfind("{\n  \"label\": \"\",\n  \"pub\": \"", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), "\"\n}\n");
  EXPECT_EQ(r.out.rfind("秘密鍵を書きました: " + path + " (他人に渡さないこと)\n\n公開鍵:\n  " + pub + "\n\n", 0), 0u);
  EXPECT_NE(r.out.find("登録を消せば、その場で繋げなくなります。\n"), std::string::npos);
  struct stat s;
  stat(path.c_str(), &s);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  stat(dir.c_str(), &s);
  EXPECT_EQ(s.st_mode & 0777, 0700u);
  // A second run replaces the key; serve shows the label and the cut public key.
  ASSERT_EQ(runProc({agent(), "keygen", "--out", path}).status, 0);
  auto text2 = slurp(path);
  EXPECT_NE(text2, text);
  EXPECT_NE(text2.find("\"label\": \"Orvik Remote for Agent\""), std::string::npos);
  auto a = startAgent({"--key", path});
  auto pub2At = text2.find("\"pub\": \"") + 8;
  // The line shows just the first 14 characters of the public key, followed by an ellipsis.
  EXPECT_NE(a.proc.err.find("コントローラー鍵: Orvik Remote for Agent (" + text2.substr(pub2At, 14) + "…)\n"),
            std::string::npos)
      << a.proc.err;
  auto bad = runProc({agent(), "serve", "--addr", "127.0.0.1:0", "--key", dir + "/missing.json"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("エラー: コントローラー鍵を読めません: "), std::string::npos);
}

// Each command that stores a secret runs twice, once over an existing world-readable file and once
// where the directory is missing. Both times the result must be a complete JSON file with mode
// 0600 in a 0700 directory.
TEST(SecretFiles, WrittenWholeAndOwnerOnlyOverALooserFile) {
  BridgeSim b;
  // The account must exist before the table runs, because bridge-login signs in with this address
  // and password.
  b.config(Json{{"accounts", Json::array({Json{{"email", "ai@example.test"}, {"password", "pw"}, {"name", "A"}}})}});
  struct Case {
    const char* name;
    const char* file;
    const char* member;  // a member the fresh content must have
    std::function<void(const std::string& dir)> run;
  } cases[] = {
      {"serve", "orvik-remote-agent.json", "token",
       [](const std::string& dir) {
         auto a = startAgent({}, {}, dir);
         EXPECT_EQ(a.proc.signalAndWait(SIGTERM), 0);
       }},
      {"bridge-login", "vendrel.json", "token",
       [&](const std::string& dir) {
         auto r = runProc({agent(), "bridge-login", "--email", "ai@example.test", "--password", "pw", "--bridge",
                           b.sim.url, "--state", dir});
         EXPECT_EQ(r.status, 0) << r.err;
       }},
      {"keygen", "controller-key.json", "priv",
       [](const std::string& dir) {
         auto r = runProc({agent(), "keygen", "--out", dir + "/controller-key.json"});
         EXPECT_EQ(r.status, 0) << r.err;
       }},
  };
  // A directory that cannot be opened gives an empty list, which then differs from the one
  // expected name.
  auto namesIn = [](const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
      closedir(d);
    }
    return out;
  };
  for (auto& c : cases)
    for (bool earlier : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (earlier ? ", over a 0644 file" : ", in a new directory"));
      // Without an earlier file the directory does not exist either: it is made owner-only.
      std::string dir = makeTempDir() + "/state/inner";
      std::string path = dir + "/" + c.file;
      if (earlier) {
        ASSERT_FALSE(mkdirAll(dir, 0700));
        ASSERT_FALSE(writeFile(path, "old, readable by all\n", 0644));
        // The umask may have taken bits away when the file was created (077 would turn 0644 into
        // 0600), so the loose mode is set explicitly.
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      }
      c.run(dir);
      struct stat s {};
      ASSERT_EQ(stat(path.c_str(), &s), 0);
      EXPECT_EQ(s.st_mode & 0777, 0600u);
      // Parsing the whole file shows that the new content is complete and that no tail of the old
      // text is left behind it.
      auto j = parseJson(slurp(path));
      ASSERT_TRUE(j && j->is_object()) << slurp(path);
      EXPECT_FALSE(str(*j, c.member).empty()) << slurp(path);
      // The written file must be the only entry, so a temporary file left beside it fails here.
      EXPECT_EQ(namesIn(dir), std::vector<std::string>{c.file});
      ASSERT_EQ(stat(dir.c_str(), &s), 0);
      EXPECT_EQ(s.st_mode & 0777, 0700u);
      // Here the command had to create two levels, and the outer one, "state", must be as closed
      // as the inner one.
      if (!earlier) {
        ASSERT_EQ(stat(dirName(dir).c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 0777, 0700u);
      }
    }
}
