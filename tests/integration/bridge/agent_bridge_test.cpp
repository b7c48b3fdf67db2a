// orvik-remote-agent serve connected to the simulator's bridge: real processes, real WebSocket.
#include <gtest/gtest.h>

#include <regex>

#include "core/text.h"
#include "integration/bridge/bridge_sim.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono;

namespace {

// The simulated bridge accepts this id and token. They must stay the same as the ones in
// bridgeArgs, or the handshake is refused.
const Json kHandlers = Json{{"handlers", Json::array({Json{{"id", "h1"}, {"token", "secret-tk"}}})}};

std::vector<std::string> bridgeArgs(const BridgeSim& b) {
  return {"--bridge", b.wsURL(), "--bridge-id", "h1", "--bridge-token", "secret-tk"};
}

// The stub endpoints of areas not built yet answer 501 "未実装: …"; tests of the road through
// them wait for those areas instead of failing here.
bool unbuilt(const Json& data) {
  // Both the status and the start of the error text must match, so a 501 for another reason still
  // fails the test. The defaults 0 and "" let an answer without these members count as built.
  return data.value("status", 0) == 501 && data.contains("json") &&
         data["json"].value("error", "").rfind("未実装", 0) == 0;
}

// Log lines "vendrel: <text>(<delay> 後に繋ぎ直します)" in the order written.
std::vector<std::pair<std::string, std::string>> retryLines(const std::string& err) {
  std::vector<std::pair<std::string, std::string>> out;
  // The text group is greedy but cannot cross a line end, so it runs up to the last bracket that
  // holds a delay. A message with brackets of its own, like the one for a blocked handler,
  // therefore stays whole: "vendrel: A(B)(2s 後に繋ぎ直します)" gives "A(B)" and "2s".
  std::regex re(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) vendrel: (.*)\((\S+) 後に繋ぎ直します\))");
  for (std::sregex_iterator it(err.begin(), err.end(), re), end; it != end; ++it)
    out.emplace_back((*it)[2].str(), (*it)[3].str());
  return out;
}

}  // namespace

TEST(AgentBridge, ConnectsAnnouncesAndCarriesRequestsIntoTheApi) {
  BridgeSim b;
  // The bridge must know the handler before the agent starts, because the agent dials as soon as
  // it is up.
  b.config(kHandlers);
  Agent a = startAgent(bridgeArgs(b));
  ASSERT_TRUE(a.proc.waitOutLine("vendrel: " + b.wsURL() + "(ID h1)\n")) << a.proc.out;

  // The order is part of the contract: the manifest comes first and a status event second, before
  // any command is sent.
  auto msgs = b.waitMsgs(2);
  ASSERT_GE(msgs.size(), 2u);
  Json manifest = msgs[0]["msg"];
  EXPECT_EQ(manifest["type"], "handler-manifest");
  EXPECT_EQ(manifest["handlerType"], "orvik-agent");
  // Pinned to the agent's version, so this line has to move with it.
  EXPECT_EQ(manifest["handlerVersion"], "0.3.19");
  EXPECT_EQ(manifest["tools"], Json::array({"orvik.http"}));
  EXPECT_TRUE(manifest["hostname"].is_string());
  EXPECT_TRUE(manifest["capabilities"].is_object());
  EXPECT_TRUE(isStatusEvent(msgs[1]));

  // /healthz through the bridge is the same snapshot as the one the listener answers.
  Json health = b.http(Json{{"path", "/healthz"}});
  ASSERT_EQ(health["ok"], true) << health;
  EXPECT_EQ(health["data"]["status"], 200);
  auto local = a.get("/healthz");
  // Both sides are parsed and written out again, so only the content is compared. The first status
  // event must hold the same snapshot, which works because nothing opens a session in between.
  EXPECT_EQ(dumpCompact(health["data"]["json"]), dumpCompact(*parseJson(local.body)));
  EXPECT_EQ(dumpCompact(msgs[1]["msg"]["payload"]), dumpCompact(*parseJson(local.body)));

  // An unknown command gets an answer with ok false and does not end the connection: the next
  // request travels over it.
  Json unknown = b.cmd(Json{{"cmdId", "u"}, {"name", "orvik.other"}});
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "知らない指示です: orvik.other");

  // The list, with a path written without its slash; the token is the proxy's business.
  Json list = b.http(Json{{"path", "sessions"}});
  ASSERT_EQ(list["ok"], true) << list;
  if (!unbuilt(list["data"])) {
    EXPECT_EQ(list["data"]["status"], 200) << list;
    EXPECT_EQ(list["data"]["content_type"], "application/json; charset=utf-8");
    EXPECT_TRUE(list["data"]["json"]["sessions"].is_array()) << list;
  }

  // The log names the host only; the bridge token appears nowhere.
  a.proc.readUntil([&](const std::string&) { return a.proc.err.find("繋がりました") != std::string::npos; }, milliseconds(5000));
  EXPECT_NE(a.proc.err.find("vendrel: 繋がりました(" + b.sim.addr + ")"), std::string::npos) << a.proc.err;
  EXPECT_EQ(a.proc.err.find("secret-tk"), std::string::npos);
  EXPECT_EQ(a.proc.out.find("secret-tk"), std::string::npos);

  // The first connection of the process that drops is dialled again after 2 s.
  b.call("POST", "/_sim/bridge/drop", Json{{"abrupt", false}});
  a.proc.readUntil([&](const std::string&) { return !retryLines(a.proc.err).empty(); }, milliseconds(5000));
  auto lines = retryLines(a.proc.err);
  ASSERT_EQ(lines.size(), 1u) << a.proc.err;
  EXPECT_EQ(lines[0].second, "2s");
  // The log line only promises a new attempt, so a second handshake must be seen as well. The
  // delay is a real 2 s in this test, well within the limit of 10 s.
  EXPECT_EQ(b.waitEvents("handshake", 2, [](const Json&) { return true; }, seconds(10)).size(), 2u);
}

TEST(AgentBridge, FramesTravelAsBase64WithTheirHeaders) {
  BridgeSim b;
  b.config(kHandlers);
  Agent a = startAgent(bridgeArgs(b));
  // Waits for the manifest and the first status event, so the commands go out on a connection that
  // is fully announced.
  ASSERT_GE(b.waitMsgs(2).size(), 2u);

  // The method is written in lower case on purpose of the call: "post" must reach the same route
  // as "POST". The body is passed as a JSON object, not as text.
  Json opened = b.http(Json{{"method", "post"},
                            {"path", "/sessions"},
                            {"body", Json{{"server", b.sim.url}, {"device", "123456789"}, {"passcode", "246810"}}}},
                       30000);
  ASSERT_EQ(opened["ok"], true) << opened;
  if (unbuilt(opened["data"])) GTEST_SKIP() << "sessions are not built yet";
  ASSERT_EQ(opened["data"]["status"], 200) << opened;
  std::string sid = opened["data"]["json"].value("sid", "");
  ASSERT_FALSE(sid.empty()) << opened;

  // Query values travel as strings. With since_seq 0 any frame counts as new, and the timeout
  // leaves time for the first one to arrive.
  Json frame = b.http(Json{{"path", "/sessions/" + sid + "/frame"}, {"query", Json{{"since_seq", "0"}, {"timeout_ms", "5000"}}}});
  ASSERT_EQ(frame["ok"], true) << frame;
  if (unbuilt(frame["data"])) GTEST_SKIP() << "the frame endpoint is not built yet";
  Json d = frame["data"];
  ASSERT_EQ(d["status"], 200) << d;
  EXPECT_EQ(d["content_type"], "image/jpeg");
  EXPECT_FALSE(d.contains("text"));
  auto jpeg = b64Decode(d["base64"].get<std::string>());
  ASSERT_TRUE(jpeg.has_value());
  // `bytes` counts the decoded picture, not the longer base64 text.
  EXPECT_EQ(d["bytes"], jpeg->size());
  // A JPEG begins with the bytes FF D8.
  EXPECT_EQ(jpeg->substr(0, 2), std::string("\xff\xd8", 2));
  for (const char* m : {"frame-seq", "frame-width", "frame-height", "frame-age-ms"})
    EXPECT_TRUE(d.contains(m) && d[m].is_string()) << m << " " << d;
  EXPECT_EQ(d.value("frame-width", ""), "1280");

  // Nothing newer within the wait: 204 with an empty text.
  Json none = b.http(Json{{"path", "/sessions/" + sid + "/frame"},
                          {"query", Json{{"since_seq", d.value("frame-seq", "0")}, {"timeout_ms", "300"}}}});
  ASSERT_EQ(none["ok"], true) << none;
  EXPECT_EQ(none["data"]["status"], 204) << none;
  EXPECT_EQ(none["data"]["text"], "");

  // Closing the session makes a report, and the report reaches the bridge as a status event
  // without any command asking for it.
  int64_t since = b.events().size();
  Json closed = b.http(Json{{"method", "DELETE"}, {"path", "/sessions/" + sid}});
  EXPECT_EQ(closed["data"]["status"], 200) << closed;
  auto evs = b.waitEvents("msg", 1, [&](const Json& e) {
    return e["n"].get<int64_t>() >= since && isStatusEvent(e) && e["msg"]["payload"]["sessions"] == 0;
  }, seconds(8));
  EXPECT_GE(evs.size(), 1u);
}

TEST(AgentBridge, RefusalsBackOffAndTheDelayIsNeverReset) {
  BridgeSim b;
  // Seven attempts are refused and the eighth is let in, which gives the eight handshakes expected
  // below.
  b.config(Json{{"handlers", kHandlers["handlers"]}, {"refuse", 401}, {"refuse_count", 7}});
  // One second of the reconnection delay lasts 10 ms here; the log still shows the real delays.
  Agent a = startAgent(bridgeArgs(b), {"ORVIK_SEAM_BRIDGE_RETRY_SECOND_MS=10"});
  b.waitEvents("handshake", 1, [](const Json& e) { return e["status"] == 101; }, seconds(20));
  auto hs = b.events(0, "handshake");
  ASSERT_EQ(hs.size(), 8u);
  // Dropping the accepted connection produces the eighth retry line. It shows that a successful
  // connection does not bring the delay back to 2 s.
  b.call("POST", "/_sim/bridge/drop", Json{{"abrupt", true}});
  a.proc.readUntil([&](const std::string&) { return retryLines(a.proc.err).size() >= 8; }, milliseconds(10000));
  auto lines = retryLines(a.proc.err);
  ASSERT_EQ(lines.size(), 8u) << a.proc.err;
  // The delay doubles up to a ceiling of one minute: after 32 s the next would be 64 s, so it
  // stays at 1m0s.
  const char* want[] = {"2s", "4s", "8s", "16s", "32s", "1m0s", "1m0s", "1m0s"};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(lines[i].second, want[i]) << i;
    // The eighth line is left out because it comes from the drop, not from a refusal, and has
    // another text.
    if (i < 7) EXPECT_EQ(lines[i].first, "合言葉が通りませんでした。vendrel で払い出し直してください") << i;
  }
  // The attempts follow each other by the delays (2, 4, 8, 16, 32, 60, 60 units of 10 ms).
  const int units[] = {2, 4, 8, 16, 32, 60, 60};
  // Only lower bounds are checked, with 10% allowed, so a slow machine does not fail the test. For
  // i = 3 the delay is 8 units, 80 ms, and at least 72 ms must have passed.
  for (size_t i = 1; i < hs.size(); ++i) {
    double ms = (hs[i]["at_ns"].get<int64_t>() - hs[i - 1]["at_ns"].get<int64_t>()) / 1e6;
    EXPECT_GE(ms, units[i - 1] * 10 * 0.9) << i;
  }
  // After the drop, the ninth attempt follows one minute (600 ms here), not 2 s.
  auto again = b.waitEvents("handshake", 9, [](const Json&) { return true; }, seconds(10));
  ASSERT_EQ(again.size(), 9u);
  auto closedAt = b.events(0, "closed");
  ASSERT_EQ(closedAt.size(), 1u);
  double ms = (again[8]["at_ns"].get<int64_t>() - closedAt[0]["at_ns"].get<int64_t>()) / 1e6;
  // The full delay is 600 ms here, while a delay reset to 2 s would last only 20 ms, so 500 ms
  // tells the two apart.
  EXPECT_GE(ms, 500);
  EXPECT_EQ(a.proc.err.find("secret-tk"), std::string::npos);
}

TEST(AgentBridge, ABlockedHandlerIsToldSo) {
  BridgeSim b;
  // No refuse_count is given, and the test needs just two refusals in a row to see the text and
  // the growing delay.
  b.config(Json{{"refuse", 403}});
  Agent a = startAgent(bridgeArgs(b), {"ORVIK_SEAM_BRIDGE_RETRY_SECOND_MS=10"});
  a.proc.readUntil([&](const std::string&) { return retryLines(a.proc.err).size() >= 2; }, milliseconds(10000));
  auto lines = retryLines(a.proc.err);
  ASSERT_GE(lines.size(), 2u) << a.proc.err;
  // The extra parentheses keep the comma in the pair's template arguments from splitting the
  // macro's arguments.
  EXPECT_EQ(lines[0], (std::pair<std::string, std::string>{"この端末は止められています(vendrel 側で解除してください)", "2s"}));
  EXPECT_EQ(lines[1].second, "4s");
}

TEST(AgentBridge, NoAddressNoBridge) {
  BridgeSim b;
  Agent a = startAgent({}, {"ORVIK_BRIDGE_URL="});
  // The predicate is never true, so this reads for the full 500 ms. The absence of a line means
  // something only after the agent has had time to write one.
  a.proc.readUntil([](const std::string&) { return false; }, milliseconds(500));
  EXPECT_EQ(a.proc.out.find("vendrel:"), std::string::npos) << a.proc.out;
  EXPECT_EQ(a.proc.err.find("vendrel:"), std::string::npos) << a.proc.err;
}

TEST(AgentBridge, ATokenWrittenIntoTheAddressIsReplacedAndNeverShown) {
  BridgeSim b;
  b.config(kHandlers);
  // The address carries its own token and one more parameter. The token must give way to the one
  // from --bridge-token, and x must pass through unchanged.
  Agent a = startAgent({"--bridge", b.wsURL() + "?token=leaked&x=1", "--bridge-id", "h1", "--bridge-token", "secret-tk"});
  // The announced address keeps its query but shows *** in place of the token.
  ASSERT_TRUE(a.proc.waitOutLine("vendrel: " + b.wsURL() + "?token=***&x=1(ID h1)\n")) << a.proc.out;
  auto hs = b.waitEvents("handshake", 1, [](const Json& e) { return e["status"] == 101; }, seconds(10));
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0]["query"]["token"], "secret-tk");
  EXPECT_EQ(hs[0]["query"]["x"], "1");
  // Waits for the line about the connection, so the search for the old token also covers what is
  // logged while connecting.
  a.proc.readUntil([&](const std::string&) { return a.proc.err.find("繋がりました") != std::string::npos; }, milliseconds(5000));
  EXPECT_EQ(a.proc.out.find("leaked"), std::string::npos);
  EXPECT_EQ(a.proc.err.find("leaked"), std::string::npos);
}
