// The MCP side of a careless or hostile caller: Origins that only look like loopback, the
// token on standard error, a stdio client that never reads its answers, and a client that goes
// away while a long computer action runs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/text.h"
#include "integration/hostile_limits/limits_it.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPass = "975310";

class Mcp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new Sim(startSim()); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static Sim* sim_;
};
Sim* Mcp::sim_ = nullptr;

// The Origin's host is compared whole: a loopback address or localhost, any port, any letter
// case; a name that merely starts like one is foreign. The Host rule holds the same line.
TEST_F(Mcp, OnlyLoopbackOriginsPass) {
  auto a = startAgentFor(*sim_);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"http://localhost", true},
      {"HTTP://LOCALHOST", true},
      {"http://localhost:3000", true},
      {"https://127.0.0.1:8443", true},
      {"http://127.9.8.7", true},
      {"http://[::1]:8080", true},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1.evil.example:80", false},
      {"http://localhost.evil.example", false},
      {"http://evil.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://evil.example#@127.0.0.1", false},
      {"http://evil.example/127.0.0.1", false},
      {"http://127.0.0.1/", false},
      {"http://0x7f.0.0.1", false},
      {"http://2130706433", false},
      {"http://localhost:", false},
      {"ftp://localhost", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(a.addr, "POST", "/mcp", ping,
                         {{"Authorization", "Bearer " + a.token}, {"Content-Type", "application/json"}, {"Origin", c.origin}},
                         10000ms);
    if (c.ok) {
      EXPECT_EQ(r.status, 200) << c.origin << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 403) << c.origin;
      EXPECT_EQ(r.header("X-Error-Code"), "origin_refused") << c.origin;
    }
  }
  std::string raw = rawExchange(a.addr,
                                "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\nConnection: close\r\n\r\n", 10000ms);
  EXPECT_EQ(raw.rfind("HTTP/1.1 403", 0), 0u) << raw.substr(0, 200);
}

// `mcp` says where its token is, and never what it is.
TEST_F(Mcp, StandardErrorNeverCarriesTheToken) {
  std::string dir = makeTempDir();
  std::string stored = dir + "/stored";
  ASSERT_EQ(mkdir(stored.c_str(), 0700), 0);
  {
    std::ofstream f(stored + "/orvik-remote-agent.json");
    f << R"({"addr":"127.0.0.1:7900","token":"tok-stored-secret","version":"0","pid":1})" << "\n";
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string secret;  // "" when the token is not known to the test
    std::string line;
  } cases[] = {
      {"the state file's", {"--state", stored}, "tok-stored-secret",
       "トークン: " + stored + "/orvik-remote-agent.json の \"token\"\n"},
      {"the option's", {"--state", dir + "/other", "--token", "tok-given-secret"}, "tok-given-secret",
       "トークン: --token(または ORVIK_TOKEN)で渡したもの\n"},
      {"a fresh one", {"--state", dir + "/fresh"}, "", "トークン: この起動だけのもの(どこにも書きません。決めるには --token)\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {binPath("orvik-remote-agent"), "mcp", "--server", sim_->url};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProc(argv, {}, 20000ms);  // standard input is empty: it starts and ends
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("画面:     http://127.0.0.1:"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("token="), std::string::npos) << c.name << ": " << r.err;
    if (!c.secret.empty()) EXPECT_EQ(r.err.find(c.secret), std::string::npos) << c.name;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

// A client that pipelines 5,000 tools/list (some 70 MB of answers) and reads none of the
// answers: `mcp` stops reading once 8 MiB of answers wait, its memory stays bounded, and every
// answer comes, in order, once the client reads.
TEST_F(Mcp, AnswersNeverReadStopTheReadingNotTheAnswers) {
  McpChild m;
  m.start({binPath("orvik-remote-agent"), "mcp", "--server", sim_->url, "--state", makeTempDir() + "/state", "--addr", ""});
  ASSERT_TRUE(mcpHandshake(m)) << m.errText;
  std::this_thread::sleep_for(300ms);
  const size_t before = residentBytes(m.pid);
  const int total = 5000;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < total; ++i) {
      m.writeLine(strf(R"({"jsonrpc":"2.0","id":%d,"method":"tools/list"})", 1000 + i));
      ++written;
    }
  });
  std::this_thread::sleep_for(3000ms);
  const size_t held = residentBytes(m.pid);
  const int writtenThen = written.load();
  EXPECT_LT(writtenThen, total) << "the input was read to its end while no answer was taken";
  EXPECT_LT(held, before + (40u << 20)) << "before " << (before >> 20) << " MiB, while unread " << (held >> 20) << " MiB";
  int answers = 0, next = 1000;
  bool inOrder = true;
  while (answers < total) {
    std::string line = m.readLine(20000ms);
    if (line.empty()) break;
    auto j = parseJson(line);
    if (!j || !j->contains("result")) continue;
    inOrder = inOrder && (*j)["id"] == next;
    ++next;
    ++answers;
  }
  writer.join();
  EXPECT_EQ(answers, total);
  EXPECT_TRUE(inOrder);
  std::printf("resident memory: %zu MiB before, %zu MiB with answers unread; %d of %d requests written then\n",
              before >> 20, held >> 20, writtenThen, total);
  m.closeInput();
  EXPECT_EQ(m.waitExit(10000ms), 0);
}

// A long computer action in flight does not hold `mcp` when its client goes (input closed or a
// signal): it ends at once, the held key is let go, and the process is gone within a second.
TEST_F(Mcp, ShutdownDoesNotWaitForLongActions) {
  struct Case {
    const char* name;
    bool signal;
  } cases[] = {{"input closed", false}, {"SIGTERM", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dev = strf("74%07d", ++n);
    putDevice(*sim_, deviceConfig(dev, "Shutdown", "windows", 640, 400, kPass));
    McpChild m;
    m.start({binPath("orvik-remote-agent"), "mcp", "--server", sim_->url, "--state", makeTempDir() + "/state", "--addr", ""});
    ASSERT_TRUE(mcpHandshake(m)) << m.errText;
    Json open = Json::parse(strf(R"({"name":"open_session","arguments":{"device":"%s","passcode":"%s"}})", dev.c_str(), kPass));
    m.writeLine(rpc(2, "tools/call", open));
    Json opened = m.answer(2);
    std::string sid = str(opened["result"]["structuredContent"], "sid");
    ASSERT_FALSE(sid.empty()) << opened.dump();
    uint64_t since = simEventsNext(*sim_, dev);
    Json hold = Json::parse(strf(R"({"name":"computer","arguments":{"sid":"%s","action":"hold_key","text":"shift","duration":100}})",
                                 sid.c_str()));
    m.writeLine(rpc(3, "tools/call", hold));
    ASSERT_TRUE(eventually([&] { return !deviceInputs(*sim_, dev, since).empty(); }, 5000ms));
    std::this_thread::sleep_for(300ms);
    auto t0 = SteadyClock::now();
    if (c.signal) kill(m.pid, SIGTERM);
    else m.closeInput();
    int status = m.waitExit(10000ms);
    auto took = SteadyClock::now() - t0;
    EXPECT_EQ(status, 0) << m.errText;
    EXPECT_LT(took, 1000ms);
    std::printf("%s: exited after %.0f ms\n", c.name, std::chrono::duration<double, std::milli>(took).count());
    std::vector<Json> got;
    eventually(
        [&] {
          got.clear();
          for (auto& e : deviceInputs(*sim_, dev, since)) got.push_back(e.msg);
          return got.size() >= 2;
        },
        3000ms);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Json::parse(R"({"code":"ShiftLeft","t":"kd"})"));
    EXPECT_EQ(got[1], Json::parse(R"({"code":"ShiftLeft","t":"ku"})"));
  }
}

// A text to type or look for of more than a megabyte fits in one protocol message (8 MiB) but
// not in a request body of the routes: the tools refuse it as the routes do, and the device gets
// nothing.
TEST_F(Mcp, ActionsLargerThanARequestBodyAreRefusedAndSendNothing) {
  putDevice(*sim_, deviceConfig("749000001", "Large", "windows", 640, 400, kPass));
  McpChild m;
  m.start(
      {binPath("orvik-remote-agent"), "mcp", "--server", sim_->url, "--state", makeTempDir() + "/state", "--addr", ""});
  ASSERT_TRUE(mcpHandshake(m)) << m.errText;
  Json open = Json::parse(strf(R"({"name":"open_session","arguments":{"device":"749000001","passcode":"%s"}})", kPass));
  m.writeLine(rpc(2, "tools/call", open));
  Json opened = m.answer(2);
  std::string sid = str(opened["result"]["structuredContent"], "sid");
  ASSERT_FALSE(sid.empty()) << opened.dump();
  uint64_t since = simEventsNext(*sim_, "749000001");
  const std::string text((size_t(1) << 20) + 100, 'a');
  struct Case {
    const char* name;
    Json call;
  } cases[] = {
      {"computer", {{"name", "computer"}, {"arguments", {{"sid", sid}, {"action", "type"}, {"text", text}}}}},
      {"act",
       {{"name", "act"},
        {"arguments", {{"sid", sid}, {"actions", Json::array({{{"type", "text"}, {"text", text}}})}}}}},
      {"find", {{"name", "find"}, {"arguments", {{"sid", sid}, {"text", text}}}}},
      {"wait_for", {{"name", "wait_for"}, {"arguments", {{"sid", sid}, {"text", text}, {"timeout_ms", 100}}}}},
  };
  int id = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.writeLine(rpc(id, "tools/call", c.call));
    Json got = m.answer(id++);
    const Json& r = got["result"];
    EXPECT_EQ(r.value("isError", false), true) << got.dump().substr(0, 400);
    EXPECT_EQ(str(r["structuredContent"], "code"), "body_too_large") << got.dump().substr(0, 400);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(deviceInputs(*sim_, "749000001", since).empty());
}

}  // namespace
