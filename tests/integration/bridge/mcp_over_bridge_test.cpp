// The MCP endpoint reached by a bridge caller: the same tools, through the bridge's router.
#include <gtest/gtest.h>

#include "integration/bridge/bridge_sim.h"

using namespace orvik;
using namespace orvik::testutil;

TEST(McpOverBridge, ToolsAnswerThroughTheBridgesRouter) {
  BridgeSim b;
  b.config(Json{{"handlers", Json::array({Json{{"id", "h1"}, {"token", "secret-tk"}}})}});
  // One simulator plays both parts here: the bridge that carries the calls and the server the
  // session is opened through.
  Agent a = startAgent({"--bridge", b.wsURL(), "--bridge-id", "h1", "--bridge-token", "secret-tk", "--server", b.sim.url});
  // The manifest and the first status event, after which the agent is ready for commands.
  ASSERT_GE(b.waitMsgs(2).size(), 2u);
  auto rpc = [&](Json msg) {
    // "ok" says only that the command was carried out. The endpoint's HTTP status is inside
    // "data", so callers check it separately.
    Json r = b.http(Json{{"method", "post"}, {"path", "/mcp"}, {"body", msg}}, 30000);
    EXPECT_EQ(r["ok"], true) << r;
    return r["data"];
  };

  Json opened = rpc(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                         {"params", {{"name", "open_session"}, {"arguments", {{"device", "123456789"}, {"passcode", "246810"}}}}}});
  ASSERT_EQ(opened["status"], 200) << opened;
  // A reference into opened, which must therefore stay unchanged until the close call below has
  // used the sid.
  const Json& session = opened["json"]["result"]["structuredContent"];
  ASSERT_TRUE(session.contains("sid")) << opened;
  EXPECT_EQ(session["width"], 1280);

  // The session is the engine's own: the listener's API sees it too.
  auto listed = a.get("/sessions");
  EXPECT_NE(listed.body.find(session["sid"].get<std::string>()), std::string::npos) << listed.body;

  // Without an id this is a JSON-RPC notification, which gets no result, hence 202 and not 200.
  Json note = rpc(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(note["status"], 202) << note;

  Json closed = rpc(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                         {"params", {{"name", "close_session"}, {"arguments", {{"sid", session["sid"]}}}}}});
  EXPECT_EQ(closed["json"]["result"]["structuredContent"]["ok"], true) << closed;
}
