// The protocol core without a transport (revisions, malformed messages, argument checks,
// cancellation) and the line framing of the stdio transport, against a scripted tool set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "mcp/protocol.h"
#include "mcp/schema.h"
#include "mcp/serialize.h"
#include "mcp/stdio.h"
#include "mcp/tools.h"
#include "support/run_loop.h"

namespace orvik::mcp {
namespace {

using testutil::runOnLoop;

// Two tools: "echo" answers its arguments; "hold" waits until its call is cancelled (or 5 s).
class FakeTools : public ToolSet {
 public:
  // Each property of "echo" exercises one kind of schema rule: range, enum, item count, nested
  // object, several types, pattern. The two shapes under "acts" both accept the type "click",
  // while "move" and "key" belong to one each. The cases on choosing which shape's error to report
  // depend on that overlap, and their messages quote the titles and the order of the properties.
  FakeTools() {
    table = Json::parse(R"([
      {"name": "echo", "inputSchema": {"type": "object", "properties": {
         "sid": {"type": "string"},
         "n": {"type": "integer", "minimum": 1, "maximum": 10},
         "mode": {"type": "string", "enum": ["a", "b"]},
         "at": {"type": "array", "items": {"type": "number"}, "minItems": 2, "maxItems": 2},
         "region": {"type": "object", "properties": {"w": {"type": "integer", "minimum": 1}}, "required": ["w"]},
         "monitor": {"type": ["string", "integer"]},
         "name": {"type": "string", "pattern": "^[a-z]+$"},
         "acts": {"type": "array", "items": {"oneOf": [
           {"type": "object", "title": "a point", "properties": {"type": {"type": "string", "enum": ["click", "move"]},
            "x": {"type": "number"}}, "required": ["type", "x"], "additionalProperties": false},
           {"type": "object", "title": "a target", "properties": {"type": {"type": "string", "enum": ["click", "key"]},
            "text": {"type": "string"}, "code": {"type": "string"}}, "required": ["type"], "additionalProperties": false,
            "allOf": [{"if": {"properties": {"type": {"const": "click"}}}, "then": {"anyOf": [{"required": ["text"]}, {"required": ["code"]}]}}]}]}}},
         "required": ["sid"], "additionalProperties": false}},
      {"name": "hold", "inputSchema": {"type": "object"}}
    ])");
  }
  const Json& definitions() const override { return table; }
  task<ToolOutcome> call(std::string name, Json args, std::shared_ptr<OnceSignal> cancel) override {
    // Recorded before anything else, so an empty list proves that the core refused a call without
    // reaching the tool.
    calls.push_back(name);
    if (name == "hold") {
      ++holding;
      auto deadline = deadlineAfter(std::chrono::seconds(5));
      // The signal is checked first because it may have fired before the tool got to run. After
      // that the coroutine sleeps until the notifier wakes it or the five seconds pass.
      if (!cancel->fired()) co_await waitAnyOf(deadline, &cancel->notifier());
      --holding;
      // Tells a cancelled wait from one that ran out of time, as both continue here.
      sawCancel = cancel->fired();
      ToolOutcome o;
      o.structured = Json::object();
      co_return o;
    }
    ToolOutcome o;
    // This session id makes "echo" report a failure of the tool itself. That lets the tests
    // compare a failed call with arguments refused by the schema.
    if (args.value("sid", "") == "fail") {
      o.failed = true;
      o.message = "その接続はありません(一度も繋がっていません): fail";
      o.code = "session_not_found";
      co_return o;
    }
    // Returns the arguments unchanged, so a test can see exactly what the core passed to the tool.
    o.structured = args;
    co_return o;
  }
  Json table;
  std::vector<std::string> calls;
  int holding = 0;
  bool sawCancel = false;
};

// The metadata a stateless request has to carry, namely its revision and the client's
// capabilities. Tests pass another version or erase a key to get the refused forms.
Json meta(const std::string& version = kStatelessVersion) {
  Json m = Json::object();
  m["io.modelcontextprotocol/protocolVersion"] = version;
  m["io.modelcontextprotocol/clientCapabilities"] = Json::object();
  return m;
}

Json req(int id, const std::string& method, Json params = Json::object()) {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  j["id"] = id;
  j["method"] = method;
  j["params"] = std::move(params);
  return j;
}

// Runs one message to its end on a loop and returns the reply by value. A null http means no HTTP
// headers apply at all, which differs from a HttpHeaders whose members are all unset.
Reply send(Core& core, const Json& msg, const HttpHeaders* http = nullptr) {
  return runOnLoop(core.handleMessage(msg, http));
}

TEST(McpHandshake, TheClientsRevisionWhenServedElseTheNewest) {
  struct Case {
    Json asked;
    const char* answered;
  } cases[] = {
      {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"}, {"2024-11-05", "2025-11-25"},
      {"2025-03-26", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {Json(), "2025-11-25"},
  };
  FakeTools tools;
  Core core(tools, Core::Transport::Stdio);
  for (const auto& c : cases) {
    Json p = Json::object();
    // The null case leaves the member out altogether instead of sending a JSON null.
    if (!c.asked.is_null()) p["protocolVersion"] = c.asked;
    p["capabilities"] = Json::object();
    // One core answers all the handshakes in turn, so each answer also has to be independent of
    // the revision agreed in the one before.
    Reply r = send(core, req(1, "initialize", p));
    ASSERT_TRUE(r.message) << c.asked;
    const Json& res = (*r.message)["result"];
    EXPECT_EQ(res["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(res["capabilities"]["tools"], Json::parse(R"({"listChanged":false})"));
    EXPECT_EQ(res["serverInfo"]["name"], "orvik-remote-agent");
    EXPECT_FALSE(res.contains("resultType")) << "handshake results keep their old shape";
  }
  // The handshake revisions also have ping, and the tool list without cache hints.
  EXPECT_EQ((*send(core, req(2, "ping")).message)["result"], Json::object());
  // The result is copied into a Json of its own. The Reply from send is a temporary that ends with
  // this statement, so a reference into it would dangle.
  Json list = (*send(core, req(3, "tools/list")).message)["result"];
  EXPECT_EQ(list["tools"].size(), 2u);
  EXPECT_FALSE(list.contains("ttlMs"));
}

TEST(McpStateless, RequestsCarryTheirRevisionAndCapabilities) {
  FakeTools tools;
  Core core(tools, Core::Transport::Stdio);
  // Each of the two copies lacks exactly one of the required members, so a refusal can be traced
  // to that member.
  Json noCaps = meta();
  noCaps.erase("io.modelcontextprotocol/clientCapabilities");
  Json noVersion = meta();
  noVersion.erase("io.modelcontextprotocol/protocolVersion");
  struct Case {
    const char* name;
    std::string method;
    Json params;
    int code;  // 0: a result
    int status;
  } cases[] = {
      {"discover", "server/discover", Json::object({{"_meta", meta()}}), 0, 200},
      {"discover without _meta", "server/discover", Json::object(), kInvalidParams, 400},
      {"no capabilities", "server/discover", Json::object({{"_meta", noCaps}}), kInvalidParams, 400},
      {"no revision", "server/discover", Json::object({{"_meta", noVersion}}), kInvalidParams, 400},
      {"unknown revision", "tools/list", Json::object({{"_meta", meta("v999.0.0")}}), kUnsupportedVersion, 400},
      {"initialize is gone", "initialize", Json::object({{"_meta", meta()}}), kMethodNotFound, 404},
      {"ping is gone", "ping", Json::object({{"_meta", meta()}}), kMethodNotFound, 404},
      {"unknown method", "resources/list", Json::object({{"_meta", meta()}}), kMethodNotFound, 404},
      {"tool list", "tools/list", Json::object({{"_meta", meta()}}), 0, 200},
  };
  for (const auto& c : cases) {
    Reply r = send(core, req(7, c.method, c.params));
    ASSERT_TRUE(r.message) << c.name;
    const Json& m = *r.message;
    EXPECT_EQ(m["id"], 7) << c.name;
    // The status an HTTP reply would carry is set on the stdio transport as well, so one table can
    // check codes and statuses together.
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.code) {
      EXPECT_EQ(m["error"]["code"], c.code) << c.name << ": " << dumpCompact(m);
    } else {
      ASSERT_TRUE(m.contains("result")) << c.name << ": " << dumpCompact(m);
      EXPECT_EQ(m["result"]["resultType"], "complete") << c.name;
      // The version is written out here, so this line has to change together with the version the
      // server reports.
      EXPECT_EQ(m["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["version"], "0.3.19") << c.name;
    }
  }
  Json unsupported = *send(core, req(8, "tools/list", Json::object({{"_meta", meta("1999-01-01")}}))).message;
  // The error names the refused revision and lists the served ones, so a client can pick one and
  // try again. The list runs from newest to oldest, and discover starts with the newest as well.
  EXPECT_EQ(unsupported["error"]["data"]["requested"], "1999-01-01");
  EXPECT_EQ(unsupported["error"]["data"]["supported"], Json::parse(R"(["2026-07-28","2025-11-25","2025-06-18"])"));
  Json discover = (*send(core, req(9, "server/discover", Json::object({{"_meta", meta()}}))).message)["result"];
  EXPECT_EQ(discover["supportedVersions"][0], "2026-07-28");
  EXPECT_TRUE(discover["capabilities"].contains("tools"));
  Json list = (*send(core, req(10, "tools/list", Json::object({{"_meta", meta()}}))).message)["result"];
  // Unlike the handshake answer, the stateless tool list tells how long and for whom it may be
  // cached. The test asks only for a positive time, so the value can be tuned freely.
  EXPECT_GT(list["ttlMs"].get<int64_t>(), 0);
  EXPECT_EQ(list["cacheScope"], "public");
}

TEST(McpStateless, HttpHeadersMustMirrorTheBody) {
  FakeTools tools;
  Core core(tools, Core::Transport::Http);
  // The body is the same in every case and only the headers vary, so each refusal comes from the
  // header that is missing or different.
  Json call = req(4, "tools/call", Json::object({{"_meta", meta()}, {"name", "echo"}, {"arguments", {{"sid", "x"}}}}));
  struct Case {
    const char* name;
    // An unset optional stands for a header that was not sent. The base64 form of the tool name
    // must be accepted just like the plain one, while the method is compared with its letter case.
    std::optional<std::string> version, method, tool;
    int code;  // 0: a result
  } cases[] = {
      {"all present", "2026-07-28", "tools/call", "echo", 0},
      {"tool name in base64", "2026-07-28", "tools/call", "=?base64?ZWNobw==?=", 0},
      {"no revision header", std::nullopt, "tools/call", "echo", kHeaderMismatch},
      {"another revision", "2025-11-25", "tools/call", "echo", kHeaderMismatch},
      {"no method header", "2026-07-28", std::nullopt, "echo", kHeaderMismatch},
      {"method in other case", "2026-07-28", "TOOLS/CALL", "echo", kHeaderMismatch},
      {"no name header", "2026-07-28", "tools/call", std::nullopt, kHeaderMismatch},
      {"another name", "2026-07-28", "tools/call", "hold", kHeaderMismatch},
  };
  for (const auto& c : cases) {
    HttpHeaders h{c.version, c.method, c.tool};
    Reply r = send(core, call, &h);
    ASSERT_TRUE(r.message) << c.name;
    if (c.code) {
      // A missing header and one that contradicts the body get the same code. "hold" is an
      // existing tool, so that case is refused for the mismatch and not because the tool is
      // unknown.
      EXPECT_EQ((*r.message)["error"]["code"], c.code) << c.name;
      EXPECT_EQ(r.status, 400) << c.name;
    } else {
      EXPECT_EQ((*r.message)["result"]["structuredContent"]["sid"], "x") << c.name << dumpCompact(*r.message);
      EXPECT_EQ(r.status, 200) << c.name;
    }
  }
  // A body whose revision differs from the header is a mismatch, not an unknown revision.
  HttpHeaders h{"2026-07-28", "server/discover", std::nullopt};
  Reply r = send(core, req(5, "server/discover", Json::object({{"_meta", meta("v999.0.0")}})), &h);
  EXPECT_EQ((*r.message)["error"]["code"], kHeaderMismatch);
  // The header alone asks for the stateless revision: a body without _meta is refused.
  HttpHeaders only{"2026-07-28", "tools/list", std::nullopt};
  r = send(core, req(6, "tools/list"), &only);
  EXPECT_EQ((*r.message)["error"]["code"], kInvalidParams);
  // A handshake client over HTTP: no header on initialize, its revision on later requests.
  Json init = req(1, "initialize", Json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{}})"));
  // A message that came over HTTP without any of the three headers: the pointer is set but every
  // member is empty. An initialize request is accepted this way, because its revision is still to
  // be agreed.
  HttpHeaders none;
  EXPECT_EQ((*send(core, init, &none).message)["result"]["protocolVersion"], "2025-06-18");
  // A handshake revision asks for the version header only: the method and name headers stay unset
  // and the request is still served.
  HttpHeaders legacy{"2025-06-18", std::nullopt, std::nullopt};
  EXPECT_TRUE((*send(core, req(2, "tools/list"), &legacy).message).contains("result"));
  HttpHeaders bad{"1999-01-01", std::nullopt, std::nullopt};
  // The _meta here holds only a progress token and names no revision, so the unknown revision can
  // come from the header alone.
  r = send(core, req(3, "ping", Json::object({{"_meta", Json::object({{"progressToken", 1}})}})), &bad);
  EXPECT_EQ(r.status, 400);
}

TEST(McpMessages, MalformedMessagesGetTheirJsonRpcError) {
  FakeTools tools;
  Core core(tools, Core::Transport::Stdio);
  struct Case {
    const char* text;
    std::optional<int> code;  // nullopt: no answer
    // The id expected in the error. It is repeated when it is a usable string or integer, and is
    // null when the text does not parse, is no object, or carries an id of null or 1.5.
    Json id;
  } cases[] = {
      {"{\"jsonrpc\":\"2.0\",\"id\":1,", kParseError, Json()},
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", kInvalidRequest, Json()},
      {"\"ping\"", kInvalidRequest, Json()},
      {"{\"id\":1,\"method\":\"ping\"}", kInvalidRequest, 1},
      {"{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"ping\"}", kInvalidRequest, 1},
      {"{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}", kInvalidRequest, Json()},
      {"{\"jsonrpc\":\"2.0\",\"id\":1.5,\"method\":\"ping\"}", kInvalidRequest, Json()},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":7}", kInvalidRequest, "a"},
      {"{\"jsonrpc\":\"2.0\",\"id\":2}", kInvalidRequest, 2},
      {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\",\"params\":[1]}", kInvalidParams, 3},
      {"{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"no/such\"}", kMethodNotFound, 4},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}", std::nullopt, Json()},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":99}}", std::nullopt, Json()},
      {"{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}", std::nullopt, Json()},
  };
  for (const auto& c : cases) {
    // Passes raw text through handle, because handleMessage takes parsed JSON and could not show
    // the parse error.
    Reply r = runOnLoop(core.handle(c.text));
    if (!c.code) {
      // Notifications and responses from the client are never answered, even when they refer to
      // nothing the core knows, such as request 99. Over HTTP this is status 202 with no body.
      EXPECT_FALSE(r.message) << c.text;
      EXPECT_EQ(r.status, 202) << c.text;
      continue;
    }
    ASSERT_TRUE(r.message) << c.text;
    EXPECT_EQ((*r.message)["error"]["code"], *c.code) << c.text;
    EXPECT_EQ((*r.message)["id"], c.id) << c.text;
    EXPECT_EQ((*r.message)["jsonrpc"], "2.0") << c.text;
  }
}

TEST(McpTools, ArgumentsAreCheckedAgainstTheSchemaBeforeTheToolRuns) {
  FakeTools tools;
  Core core(tools, Core::Transport::Stdio);
  struct Case {
    const char* args;
    const char* why;  // "" when the call goes through
  } cases[] = {
      {R"({"sid":"a"})", ""},
      {R"({"sid":"a","n":3,"mode":"b","at":[1,2.5],"region":{"w":4},"monitor":2})", ""},
      {R"({"sid":"a","n":3.0,"monitor":"all"})", ""},
      {R"({"sid":"a","acts":[{"type":"click","x":1},{"type":"click","text":"OK"},{"type":"key","code":"Enter"}]})", ""},
      {R"({"sid":"a","name":"abc"})", ""},
      {R"({})", "missing required property \"sid\""},
      {R"({"sid":5})", "sid: expected string, got integer 5"},
      {R"({"sid":"a","n":2.5})", "n: expected integer, got number 2.5"},
      {R"({"sid":"a","n":0})", "n: must be at least 1"},
      {R"({"sid":"a","n":11})", "n: must be at most 10"},
      {R"({"sid":"a","mode":"c"})", "mode: expected one of \"a\", \"b\""},
      {R"({"sid":"a","at":[1]})", "at: needs at least 2 items"},
      {R"({"sid":"a","at":[1,"2"]})", "at[1]: expected number, got string \"2\""},
      {R"({"sid":"a","region":{}})", "region: missing required property \"w\""},
      {R"({"sid":"a","region":{"w":0}})", "region.w: must be at least 1"},
      {R"({"sid":"a","monitor":true})", "monitor: expected string or integer, got boolean true"},
      {R"({"sid":"a","extra":1})",
       "unknown property \"extra\" (known: sid, n, mode, at, region, monitor, name, acts)"},
      {R"({"sid":"a","name":"a-b"})", "name: must match ^[a-z]+$"},
      // Items of two shapes: the error of the shape the item's type names.
      {R"({"sid":"a","acts":[{"type":"move"}]})", "acts[0]: missing required property \"x\" (as a point)"},
      {R"({"sid":"a","acts":[{"type":"key","text":"a","x":1}]})",
       "acts[0]: unknown property \"x\" (known: type, text, code) (as a target)"},
      // A type both shapes take: the reason of each.
      {R"({"sid":"a","acts":[{"type":"click"}]})",
       "acts[0]: missing required property \"x\" (as a point); or acts[0]: needs one of \"text\" or \"code\" (as a target)"},
      {R"({"sid":"a","acts":[{"type":"click","x":1,"text":"OK"}]})",
       "acts[0]: unknown property \"text\" (known: type, x) (as a point); or acts[0]: unknown property \"x\" (known: "
       "type, text, code) (as a target)"},
  };
  for (const auto& c : cases) {
    // The tool set is shared by all cases, so the record is emptied to make the count below
    // concern this call only.
    tools.calls.clear();
    Json p = Json::object();
    p["name"] = "echo";
    p["arguments"] = Json::parse(c.args);
    Reply r = send(core, req(1, "tools/call", p));
    ASSERT_TRUE(r.message);
    if (*c.why == 0) {
      // The call must reach the tool exactly once with its arguments untouched. That includes 3.0,
      // which passes as an integer because it has no fraction.
      EXPECT_EQ(tools.calls.size(), 1u) << c.args;
      EXPECT_EQ((*r.message)["result"]["structuredContent"], Json::parse(c.args));
      continue;
    }
    // A tool result the model reads, not a protocol error that clients may hide from it.
    EXPECT_TRUE(tools.calls.empty()) << c.args;
    ASSERT_TRUE(r.message->contains("result")) << r.message->dump();
    const Json& res = (*r.message)["result"];
    EXPECT_EQ(res["isError"], true) << c.args;
    // The expected code is derived from the expected text. {} gives missing_member, and "n: must
    // be at least 1" gives bad_request. When both shapes report a reason, one of them saying
    // "missing required" is enough for missing_member.
    std::string code = std::string(c.why).find("missing required") != std::string::npos ? "missing_member" : "bad_request";
    EXPECT_EQ(res["structuredContent"]["code"], code) << c.args;
    std::string text = res["content"][0]["text"];
    // The text opens with a general sentence for the code, which this test leaves free. The
    // comparison starts at the code in brackets and is exact from there on, including the tool's
    // name and the path of the faulty value.
    EXPECT_EQ(text.substr(text.find(" (" + code + ") ")), " (" + code + ") \u2014 arguments of echo: " + c.why) << c.args;
    EXPECT_EQ(res["structuredContent"]["error"], text);
  }
  Reply unknown = send(core, req(2, "tools/call", Json::object({{"name", "nope"}})));
  // An unknown tool, or arguments that are not an object, is an error in the request itself and is
  // answered as a JSON-RPC error. Arguments that break the tool's schema give a result with
  // isError instead.
  EXPECT_EQ((*unknown.message)["error"]["code"], kInvalidParams);
  EXPECT_EQ((*unknown.message)["error"]["message"], "Unknown tool: nope");
  Reply notObject = send(core, req(3, "tools/call", Json::object({{"name", "echo"}, {"arguments", "x"}})));
  EXPECT_EQ((*notObject.message)["error"]["code"], kInvalidParams);
}

TEST(McpTools, ResultsMirrorTheStructureAndFailuresSayTheirCode) {
  FakeTools tools;
  Core core(tools, Core::Transport::Stdio);
  Json ok = (*send(core, req(1, "tools/call", Json::object({{"name", "echo"}, {"arguments", {{"sid", "a"}}}}))).message)["result"];
  EXPECT_EQ(ok["isError"], false);
  EXPECT_EQ(ok["structuredContent"], Json::parse(R"({"sid":"a"})"));
  EXPECT_EQ(ok["content"][0]["type"], "text");
  // The text item holds the same JSON as the structured content, for clients that read only text.
  // Parsing it before comparing leaves its spacing and layout open.
  EXPECT_EQ(Json::parse(ok["content"][0]["text"].get<std::string>()), ok["structuredContent"]);
  Json bad = (*send(core, req(2, "tools/call", Json::object({{"name", "echo"}, {"arguments", {{"sid", "fail"}}}}))).message)["result"];
  EXPECT_EQ(bad["isError"], true);
  std::string text = bad["content"][0]["text"];
  // An English sentence of what to do, the stable name, then the program's own message.
  EXPECT_EQ(text, "No session with this id exists; open one with open_session or find it with list_sessions "
                  "(session_not_found) \u2014 その接続はありません(一度も繋がっていません): fail");
  // Exactly these two members, code and error: a failed call adds nothing of a normal result.
  EXPECT_EQ(bad["structuredContent"].size(), 2u);
  EXPECT_EQ(bad["structuredContent"]["code"], "session_not_found");
  EXPECT_EQ(bad["structuredContent"]["error"], text);
}

// Runs `body` on the loop alongside a call that is started first.
void withCallInFlight(Core& core, Json call, std::optional<Reply>& reply, std::function<task<void>()> body) {
  // The lambda object is a temporary that lives until this whole statement ends. Its captures
  // therefore stay valid for as long as runOnLoop drives the coroutine.
  runOnLoop([&]() -> task<void> {
    // Started without being awaited, so that the body can act while the call waits. The message is
    // copied into the lambda, while core and reply are used by reference and belong to the caller.
    spawn([&core, &reply, call]() -> task<void> { reply = co_await core.handleMessage(call); });
    // Gives the call time to get into the tool and wait there. Without it the body could send its
    // cancellation before there is a call to cancel.
    co_await sleepFor(std::chrono::milliseconds(20));
    co_await body();
    // Waits up to 200 * 5 ms, one second, for the call to finish. On success the spawned coroutine
    // has stored its reply before the caller's variables go away. If no reply comes, the caller's
    // ASSERT on it fails instead of the test hanging.
    for (int i = 0; i < 200 && !reply; ++i) co_await sleepFor(std::chrono::milliseconds(5));
  }());
}

TEST(McpCancel, ACancelledCallStopsAndIsNotAnswered) {
  FakeTools tools;
  Core core(tools, Core::Transport::Stdio);
  std::optional<Reply> reply;
  auto t0 = Clock::now();
  withCallInFlight(core, req(41, "tools/call", Json::object({{"name", "hold"}})), reply, [&]() -> task<void> {
    EXPECT_EQ(core.inFlight(), 1u);
    // Another id, or a malformed notification, leaves the call alone.
    co_await core.handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":42}})");
    co_await core.handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})");
    // The string "41" and the number 41 are different ids, so this must not cancel the call. The
    // check of holding after it covers all three notifications that should have no effect.
    co_await core.handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"41"}})");
    EXPECT_EQ(tools.holding, 1);
    co_await core.handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":41,"reason":"x"}})");
  });
  ASSERT_TRUE(reply);
  // The handler does return, but with a reply that holds no message: a cancelled request gets
  // neither a result nor an error.
  EXPECT_FALSE(reply->message);
  EXPECT_TRUE(tools.sawCancel);
  // The finished call has to leave the table of running calls, or later requests with the same id
  // would meet a stale entry.
  EXPECT_EQ(core.inFlight(), 0u);
  // The tool gives up by itself after five seconds. Ending in under two shows that the
  // cancellation woke it and not the deadline.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
}

TEST(McpCancel, OverHttpTheConnectionIsTheSignal) {
  FakeTools tools;
  Core core(tools, Core::Transport::Http);
  std::optional<Reply> reply;
  // Stands for the client's connection. It is shared because the test fires it while the running
  // call holds it too.
  auto gone = std::make_shared<OnceSignal>();
  HttpHeaders h;
  Json call = req(9, "tools/call", Json::object({{"name", "hold"}}));
  runOnLoop([&]() -> task<void> {
    spawn([&]() -> task<void> { reply = co_await core.handleMessage(call, &h, gone); });
    co_await sleepFor(std::chrono::milliseconds(20));
    // Ids of different HTTP clients may be equal: a notification names no call here.
    co_await core.handle(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})", &h);
    // A pause before the check, so that a notification wrongly taken as a cancellation would have
    // had time to end the call.
    co_await sleepFor(std::chrono::milliseconds(20));
    EXPECT_EQ(tools.holding, 1);
    // Firing the signal must have the same effect as a cancellation on stdio: the tool sees it,
    // and the reply holds no message.
    gone->fire();
    for (int i = 0; i < 200 && !reply; ++i) co_await sleepFor(std::chrono::milliseconds(5));
  }());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->message);
  EXPECT_TRUE(tools.sawCancel);
}

// ---- the stdio transport ----

struct Pipes {
  // The test writes to in[1] and the server reads in[0]. The server writes to out[1] and the test
  // reads out[0].
  int in[2], out[2];
  Pipes() {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  }
  // Closes whatever is still open. An end that was closed earlier is set to -1, because its number
  // may since have been given to another descriptor that must not be closed here.
  ~Pipes() {
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0) ::close(fd);
  }
  // Closing the only write end is what gives the server its end of input, so nothing can be
  // written after this call.
  void closeInput() {
    ::close(in[1]);
    in[1] = -1;
  }
};

// Feeds `input` from a thread (it may be larger than a pipe holds), closes it, runs the server
// to its end and returns every line it wrote.
std::vector<Json> converse(Core& core, const std::string& input) {
  Pipes p;
  // A pipe holds a limited amount, so writing a long input on this thread would block before the
  // server had started to read it.
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      // write may accept only part of the data, so the offset moves by what was taken and the rest
      // follows in the next round. An error or zero ends the feeding.
      ssize_t n = ::write(p.in[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += size_t(n);
    }
    p.closeInput();
  });
  {
    // The inner scope destroys the server before its output descriptor is closed below.
    StdioServer server(core, p.in[0], p.out[1]);
    runOnLoop(server.run(std::chrono::seconds(5)));
  }
  // The writer uses p until it has closed the input, so it has to end before p is touched further
  // here.
  writer.join();
  ::close(p.out[1]);
  // This was the last write end of the output pipe. While it is open, the read loop below would
  // wait forever after the final line instead of seeing the end. Reading starts only after the
  // server has finished, so all its answers together have to fit into what the pipe holds.
  p.out[1] = -1;
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(p.out[0], buf, sizeof buf)) > 0) all.append(buf, size_t(n));
  std::vector<Json> lines;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "every answer ends its line";
    // Without this exit an unfinished last line would leave nl at npos and put start back to 0,
    // repeating the loop.
    if (nl == std::string::npos) break;
    lines.push_back(Json::parse(all.substr(start, nl - start)));
    start = nl + 1;
  }
  return lines;
}

TEST(McpStdio, OneMessagePerLineAndAnOverlongLineIsSkipped) {
  FakeTools tools;
  Core core(tools, Core::Transport::Stdio);
  std::string input;
  // A carriage return before the line feed is accepted as part of the line ending.
  input += R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\r\n";
  input += "\n   \n";  // blank lines are nothing
  input += R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"sid":")";
  // The padding alone is already kMaxLine long, so with the JSON around it the line exceeds the
  // limit. The server has to drop it up to its line feed and then go on with the next message.
  input += std::string(kMaxLine, 'x');  // this message never fits
  input += "\"}}}\n";
  input += R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"sid":"after"}}})" "\n";
  input += R"({"jsonrpc":"2.0","id":4,"method":"ping"})";  // the last one may lack its line feed
  auto lines = converse(core, input);
  // Four answers for the six things sent: ids 1, 3 and 4, and one error for the overlong line. The
  // blank lines bring none.
  ASSERT_EQ(lines.size(), 4u);
  std::map<std::string, Json> byId;
  // Keyed by the id as JSON text, since calls may finish in any order. The id of the overlong line
  // was never read, so its error is found under "null".
  for (auto& l : lines) byId[dumpCompact(l["id"])] = l;
  EXPECT_EQ(byId["1"]["result"], Json::object());
  EXPECT_EQ(byId["null"]["error"]["code"], kParseError);
  EXPECT_EQ(byId["3"]["result"]["structuredContent"]["sid"], "after");
  EXPECT_EQ(byId["4"]["result"], Json::object());
  // Only the call with id 3 got to the tool, so the overlong message was not run in a shortened
  // form.
  EXPECT_EQ(tools.calls, std::vector<std::string>{"echo"});
}

TEST(McpStdio, ClosingTheInputCancelsCallsInFlight) {
  FakeTools tools;
  Core core(tools, Core::Transport::Stdio);
  auto t0 = Clock::now();
  // The input ends right after the two messages, while "hold" is still waiting. The ping shows
  // that a waiting call does not keep other requests from being answered.
  auto lines = converse(core, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hold"}})" "\n"
                              R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << "the held call ended with the input";
  EXPECT_TRUE(tools.sawCancel);
  // The cancelled call leaves no line at all, so the answer to the ping is the only one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["id"], 2);
}

// ---- answers as text ----

TEST(McpSerialize, TheSameBytesAsEveryOtherAnswer) {
  // serialize must give byte for byte what dumpCompact gives. The cases cover the places where two
  // writers tend to differ: escapes, control characters, text outside ASCII, broken UTF-8, long
  // strings and number formats.
  Json cases = Json::array();
  cases.push_back(Json::parse(R"({"a":[1,-2,3.5,1e100,true,false,null,{},[]],"b":"plain text / with slash"})"));
  cases.push_back(Json::parse(R"({"quote\"key":"say \"hi\"\\ \n\t","html":"<b>&amp;</b>","ctl":"\u0001\u001f\u007f"})"));
  cases.push_back(Json::parse(R"({"jp":"その接続はありません","sep":"a\u2028b\u2029c","emoji":"\ud83d\ude00"})"));
  // Built from a std::string because JSON text with such bytes would not parse. It holds two bytes
  // that never occur in UTF-8 and a three-byte character cut after its second byte.
  cases.push_back(Json(std::string("bad \xff\xfe utf-8 \xe3\x81")));
  cases.push_back(Json(std::string(300000, 'A') + "+/=="));
  // The two large integers are the greatest unsigned and the smallest signed 64-bit values, which
  // lose digits if they pass through a double. -0.0 has to keep its sign.
  cases.push_back(Json::parse(R"([0.94, 640, 1.5e-7, -0.0, 18446744073709551615, -9223372036854775808])"));
  for (const auto& c : cases) EXPECT_EQ(serialize(c), dumpCompact(c)) << dumpCompact(c).substr(0, 200);
}

// ---- the real tool table ----

TEST(McpToolTable, FixedOrderAndSchemasThatTheCheckerAccepts) {
  const Json& t = toolDefinitions();
  std::vector<std::string> names;
  for (const auto& d : t) names.push_back(d["name"]);
  // The order is compared as well as the names, so a new tool has to be entered here at the same
  // place as in the table.
  EXPECT_EQ(names, (std::vector<std::string>{"open_session", "close_session", "list_sessions", "screenshot", "computer",
                                             "act", "find", "elements", "read_text", "wait_for", "clipboard_get",
                                             "clipboard_set", "save_template", "set_display"}));
  for (const auto& d : t) {
    std::string n = d["name"];
    EXPECT_FALSE(d.value("description", "").empty()) << n;
    ASSERT_TRUE(d.contains("inputSchema")) << n;
    ASSERT_TRUE(d.contains("outputSchema")) << n;
    EXPECT_EQ(d["inputSchema"]["type"], "object") << n;
    EXPECT_EQ(d["outputSchema"]["type"], "object") << n;
    // Every required member is described.
    for (const auto& r : d["inputSchema"].value("required", Json::array()))
      EXPECT_TRUE(d["inputSchema"]["properties"].contains(r.get<std::string>())) << n << " " << r;
  }
  // A few calls as a model writes them.
  auto schemaOf = [&](const char* name) -> const Json& {
    for (const auto& d : t)
      if (d["name"] == name) return d["inputSchema"];
    // For an unknown name the whole table comes back only because the lambda has to return a
    // reference to something that lasts. The calls below use names from the list checked above.
    return t;
  };
  EXPECT_EQ(checkSchema(schemaOf("computer"), Json::parse(R"({"sid":"a","action":"left_click","coordinate":[10,20]})")), "");
  // "hover" is not among the accepted actions, and an empty list of actions further down is
  // refused as well. Only the refusal is checked here, not its wording.
  EXPECT_NE(checkSchema(schemaOf("computer"), Json::parse(R"({"sid":"a","action":"hover"})")), "");
  EXPECT_EQ(checkSchema(schemaOf("act"), Json::parse(R"({"sid":"a","actions":[{"type":"click","text":"OK"}],"until":{"text":"Clicked OK"}})")), "");
  EXPECT_NE(checkSchema(schemaOf("act"), Json::parse(R"({"sid":"a","actions":[]})")), "");
  EXPECT_EQ(checkSchema(schemaOf("list_sessions"), Json::object()), "");
  // Each act item fits exactly one of the two shapes.
  for (const char* ok : {R"([{"type":"click","x":1,"y":2},{"type":"type","text":"hi"},{"type":"keypress","keys":["A"]}])",
                         R"([{"type":"click","ref":"e3"},{"type":"text","text":"hi"},{"type":"key","code":"Enter"}])",
                         R"([{"type":"scroll","x":1,"y":1,"dy":2},{"type":"click","template":"t","threshold":0.7}])",
                         R"([{"type":"scroll","x":1,"y":1,"scroll_y":200},{"type":"move","x":1,"y":1}])"}) {
    // Each list mixes items written with coordinates and items that name a target, so the shape
    // has to be chosen item by item and not once for the whole call.
    Json args = Json::object({{"sid", "a"}, {"actions", Json::parse(ok)}});
    EXPECT_EQ(checkSchema(schemaOf("act"), args), "") << ok;
  }
  // This item mixes the two shapes: text and x together, and a button given by name. "click"
  // belongs to both, so the message has to give the reason of each, and the first one also tells
  // the caller how to click by name.
  std::string why = checkSchema(schemaOf("act"), Json::parse(R"({"sid":"a","actions":[{"type":"click","text":"OK","x":1,"button":"left"}]})"));
  EXPECT_EQ(why, "actions[0]: text goes with type \"type\" only (to click a target by its name, use "
                 "{\"type\":\"click\",\"text\":...} without x, y or a button name) (as Computer action (coordinates)); "
                 "or actions[0].button: expected integer, got string \"left\" (as Input by target)");
  // A failed call's structured answer fits every output schema; a success must still be whole.
  for (const auto& d : t) {
    EXPECT_EQ(checkSchema(d["outputSchema"], Json::parse(R"({"error":"e","code":"bad_request"})")), "") << d["name"];
    // Where the first alternative requires no member, an empty object is a valid answer, so the
    // check for a whole result applies only to the other tools.
    if (d["outputSchema"]["anyOf"][0]["required"].empty()) continue;
    EXPECT_NE(checkSchema(d["outputSchema"], Json::object()), "") << d["name"];
  }
}

}  // namespace
}  // namespace orvik::mcp
