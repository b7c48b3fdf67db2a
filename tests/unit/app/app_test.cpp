/*
 * Pins the helpers that run around start-up: the loopback check on a listen address, word
 * splitting of a command line, flag parsing, trimmed environment variables, the state file with
 * its token, and loading of the controller key. The tests are mostly tables of input and expected
 * result, with the input added to the failure text. Error texts are compared exactly where they
 * are fixed and by prefix where parser or system text follows. The state file test is one chain in
 * a single directory, so each step reads what the step before it wrote.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/flags.h"
#include "app/key_file.h"
#include "app/serve_helpers.h"
#include "core/files.h"
#include "support/process.h"

using namespace orvik;
using namespace orvik::app;

TEST(CheckLocal, LoopbackRule) {
  const std::string four =
      "--addr はループバックだけです(指定: %s)。\n"
      "  この API は端末を操作できるので、外から届く場所で待ち受けてはいけません。\n"
      "  別のマシンから使うときは SSH ポート転送でつないでください:\n"
      "    ssh -L 7900:127.0.0.1:7900 <このマシン>";
  auto loopbackMsg = [&](const std::string& host) {
    // The message quotes the host without port or brackets: "[::]:7900" is reported as "::".
    std::string m = four;
    m.replace(m.find("%s"), 2, host);
    return m;
  };
  struct Case {
    const char* addr;
    std::string want;  // "" = accepted
  } cases[] = {
      {"127.0.0.1:7900", ""},
      {"127.1.2.3:80", ""},
      {"[::1]:7900", ""},
      {"[::ffff:127.0.0.1]:7900", ""},
      {"127.0.0.1:0", ""},
      {"localhost:7900", loopbackMsg("localhost")},
      {"0.0.0.0:7900", loopbackMsg("0.0.0.0")},
      {"192.168.1.5:7900", loopbackMsg("192.168.1.5")},
      {"[::]:7900", loopbackMsg("::")},
      {"127.000.0.1:7900", loopbackMsg("127.000.0.1")},
      {"[fe80::1%eth0]:7900", loopbackMsg("fe80::1%eth0")},
      {":7900", "--addr にホストが要ります(例 127.0.0.1:7900)"},
      {"7900", "--addr が host:port ではありません: 7900"},
      {"::1:7900", "--addr が host:port ではありません: ::1:7900"},
      {"[::1]", "--addr が host:port ではありません: [::1]"},
  };
  for (auto& c : cases) EXPECT_EQ(checkLocal(c.addr).msg, c.want) << c.addr;
}

TEST(SplitCmd, QuotingRules) {
  using V = std::vector<std::string>;
  struct Case {
    const char* line;
    V want;
  } cases[] = {
      {"", V{}},
      {"   \t ", V{}},
      {"tesseract stdin stdout -l jpn+eng --psm 6 tsv", V{"tesseract", "stdin", "stdout", "-l", "jpn+eng", "--psm", "6", "tsv"}},
      {"  a   b  ", V{"a", "b"}},
      {"\"C:\\Program Files\\ocr.exe\" x", V{"C:\\Program Files\\ocr.exe", "x"}},
      {"a \"\" b", V{"a", "b"}},
      {"don't stop me' now", V{"dont stop me", "now"}},
      {"don't stop me now", V{"dont stop me now"}},
      {"a\"b c\"d", V{"ab cd"}},
      {"'say \"hi\"'", V{"say \"hi\""}},
      {"a\\ b", V{"a\\", "b"}},
      {"\"open to the end", V{"open to the end"}},
      {"a\nb", V{"a\nb"}},
  };
  for (auto& c : cases) EXPECT_EQ(splitCmd(c.line), c.want) << c.line;
}

// One dash and two dashes mean the same. A switch never takes the next argument: in "--sw word
// --addr z" parsing stops at "word", so three arguments are left over and addr keeps "def". A bare
// "--" is consumed itself, leaving two.
TEST(Flags, ParsingRules) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string addr;
    bool sw;
    size_t rest;
  } cases[] = {
      {{"--addr", "1.2.3.4:5"}, FlagSet::Outcome::Ok, "1.2.3.4:5", false, 0},
      {{"-addr=x"}, FlagSet::Outcome::Ok, "x", false, 0},
      {{"--addr=", "y"}, FlagSet::Outcome::Ok, "", false, 1},
      {{"--addr", "-x"}, FlagSet::Outcome::Ok, "-x", false, 0},  // the next argument is the value
      {{"--sw", "word", "--addr", "z"}, FlagSet::Outcome::Ok, "def", true, 3},  // stops at the first word
      {{"--sw=false"}, FlagSet::Outcome::Ok, "def", false, 0},
      {{"--", "--addr", "z"}, FlagSet::Outcome::Ok, "def", false, 2},
      {{"-h"}, FlagSet::Outcome::Help, "def", false, 0},
      {{"--help"}, FlagSet::Outcome::Help, "def", false, 0},
      {{"--nope"}, FlagSet::Outcome::Error, "def", false, 0},
      {{"--addr"}, FlagSet::Outcome::Error, "def", false, 0},
      {{"--sw=maybe"}, FlagSet::Outcome::Error, "def", false, 0},
  };
  for (auto& c : cases) {
    // The values are read through these pointers after parse, so each case needs its own set to
    // start from the defaults.
    FlagSet fs("t");
    auto* addr = fs.str("addr", "def", "a");
    auto* sw = fs.boolean("sw", false, "s");
    std::string err;
    auto o = fs.parse(c.args, err);
    EXPECT_EQ(o, c.outcome) << c.args[0];
    // For Help and Error the value columns of the table are only fillers.
    if (o == FlagSet::Outcome::Ok) {
      EXPECT_EQ(*addr, c.addr) << c.args[0];
      EXPECT_EQ(*sw, c.sw) << c.args[0];
      EXPECT_EQ(fs.rest().size(), c.rest) << c.args[0];
    }
  }
  FlagSet fs("serve");
  fs.str("addr", "127.0.0.1:7900", "待ち受け先");
  EXPECT_NE(fs.listing().find("-addr string\n    \t待ち受け先 (default \"127.0.0.1:7900\")"), std::string::npos);
}

TEST(Env, TrimmedOrFallback) {
  setenv("ORVIK_TEST_ENV", "  value \t", 1);
  EXPECT_EQ(env("ORVIK_TEST_ENV", "fb"), "value");
  // The variable belongs to the whole process, and the last argument 1 lets setenv overwrite it;
  // with 0 the first value would stay and the blank case would go untested.
  setenv("ORVIK_TEST_ENV", "   ", 1);
  EXPECT_EQ(env("ORVIK_TEST_ENV", "fb"), "fb");
  unsetenv("ORVIK_TEST_ENV");
  EXPECT_EQ(env("ORVIK_TEST_ENV", "fb"), "fb");
}

TEST(StateFile, TokenIsKeptOrMadeAndTheFileIsPrivate) {
  // Neither "a" nor "b" exists yet, so the nested directory has to be created on the way.
  auto dir = testutil::makeTempDir() + "/a/b";
  auto t1 = ensureToken(dir);
  ASSERT_TRUE(t1.ok());
  EXPECT_EQ(t1->size(), 32u);
  EXPECT_EQ(t1->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // The call returns an error value that converts to false on success.
  ASSERT_FALSE(writeEndpoint(dir, "127.0.0.1:7900", "given-token"));
  auto text = readFile(dir + "/orvik-remote-agent.json");
  ASSERT_TRUE(text.ok());
  // Only the start is compared, because the pid differs on each run.
  EXPECT_EQ(text->rfind("{\n  \"addr\": \"127.0.0.1:7900\",\n  \"token\": \"given-token\",\n  \"version\": \"0.3.19\",\n  \"pid\": ", 0), 0u);
  EXPECT_EQ(text->back(), '\n');
  struct stat st;
  ASSERT_EQ(stat((dir + "/orvik-remote-agent.json").c_str(), &st), 0);
  // The mask drops the file type bits. The file holds the token, so the owner alone may read it,
  // and the directory is closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*ensureToken(dir), "given-token");
  // An unparsable file, an empty token and a token that is not a string are all replaced by a new
  // token instead of failing the start.
  for (const char* content : {"not json", "{\"token\":\"\"}", "{\"token\":5}"}) {
    writeFile(dir + "/orvik-remote-agent.json", content);
    auto t = ensureToken(dir);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->size(), 32u) << content;
  }
}

// Member names match in any case and unknown members are ignored. A missing or empty pub or priv
// has its own message, but a pub of the wrong type counts as bad JSON.
TEST(KeyFile, LoadRules) {
  auto dir = testutil::makeTempDir();
  struct Case {
    const char* content;  // nullptr: no file
    std::string wantErrPrefix;
  } cases[] = {
      {R"({"label":"L","pub":"P","priv":"Q"})", ""},
      {R"({"LABEL":"L","Pub":"P","PRIV":"Q","extra":1})", ""},
      {R"({"label":"only"})", "コントローラー鍵に pub / priv がありません"},
      {R"({"pub":"","priv":"Q"})", "コントローラー鍵に pub / priv がありません"},
      {"not json", "コントローラー鍵が JSON ではありません: "},
      {"[1]", "コントローラー鍵が JSON ではありません: "},
      {R"({"pub":5,"priv":"Q"})", "コントローラー鍵が JSON ではありません: "},
      {nullptr, "コントローラー鍵を読めません: "},
  };
  int i = 0;
  for (auto& c : cases) {
    // Each case has its own file name, so the last one, k7.json, really does not exist.
    std::string path = dir + "/k" + std::to_string(i++) + ".json";
    if (c.content) writeFile(path, c.content);
    auto k = loadKey(path);
    if (c.wantErrPrefix.empty()) {
      ASSERT_TRUE(k.ok()) << c.content << ": " << k.err.msg;
      EXPECT_EQ(k->Pub, "P");
      EXPECT_EQ(k->Priv, "Q");
    } else {
      ASSERT_FALSE(k.ok());
      EXPECT_EQ(k.err.msg.rfind(c.wantErrPrefix, 0), 0u) << k.err.msg;
    }
  }
}
