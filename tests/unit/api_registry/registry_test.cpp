// The registry's bookkeeping rules that need a clock we can move: the 30-minute and 50-entry
// rules of the ended list, the 410 texts, the list's ordering, the event feed and its callback,
// the snapshot, and the status page text. Behaviour with real sessions is covered by the
// integration tests against the stand-in service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "api/registry.h"
#include "api/server.h"
#include "api/status_page.h"
#include "core/text.h"
#include "support/run_loop.h"

using namespace orvik;
using namespace orvik::api;
using namespace std::chrono_literals;

namespace {

Json stateOf(const std::string& sid, const std::string& device) {
  Json j = Json::object();
  j["authed"] = true;
  j["closed"] = true;
  j["device"] = device;
  j["sid"] = sid;
  return j;
}

std::vector<std::string> endedSids(const Json& list) {
  std::vector<std::string> out;
  for (auto& e : list["ended"]) out.push_back(e["sid"].get<std::string>());
  return out;
}

Response get(Server& srv, const std::string& method, const std::string& target) {
  auto router = srv.Handler();
  Request req;
  req.method = method;
  req.target = target;
  req.headers = {{"Authorization", "Bearer t"}};
  Response res;
  testutil::runOnLoop(router->serve(req, res));
  return res;
}

}  // namespace

TEST(EndedList, OldEntriesAreDroppedOnlyWhenAnotherEndIsRecorded) {
  Registry reg;
  auto t0 = Clock::now() - 50min;
  reg.remember("aaaaaaaa", stateOf("aaaaaaaa", "111111111"), "", t0);
  // 45 minutes later nothing new was recorded: the entry is still found (410), but not listed.
  auto now = t0 + 45min;
  auto e = reg.findEnded("aaaaaaaa");
  ASSERT_TRUE(e);
  EXPECT_EQ(endedMessage(*e, now), "その接続は 45m0s 前に終わりました (sid aaaaaaaa)");
  Json l = reg.list(now);
  EXPECT_EQ(l["ended_count"], 0);
  EXPECT_TRUE(l["ended"].is_array() && l["ended"].empty());

  // The next end recorded prunes it.
  reg.remember("bbbbbbbb", stateOf("bbbbbbbb", "111111111"), "", now);
  EXPECT_FALSE(reg.findEnded("aaaaaaaa"));
  EXPECT_TRUE(reg.findEnded("bbbbbbbb"));
}

TEST(EndedList, PruningUsesTheAgeAtTheNewEnd) {
  Registry reg;
  auto t0 = Clock::now() - 2h;
  reg.remember("old00000", stateOf("old00000", "1"), "", t0);
  reg.remember("mid00000", stateOf("mid00000", "1"), "", t0 + 10min);
  // At t0 + 35 min the first is 35 minutes old (dropped), the second 25 (kept).
  reg.remember("new00000", stateOf("new00000", "1"), "", t0 + 35min);
  EXPECT_FALSE(reg.findEnded("old00000"));
  EXPECT_TRUE(reg.findEnded("mid00000"));
  EXPECT_TRUE(reg.findEnded("new00000"));
  // Exactly 30 minutes is old enough to go.
  reg.remember("last0000", stateOf("last0000", "1"), "", t0 + 40min);
  EXPECT_FALSE(reg.findEnded("mid00000"));
}

TEST(EndedList, KeepsTheNewestFiftyAndOneEntryPerId) {
  Registry reg;
  auto now = Clock::now();
  for (int i = 0; i < 51; i++) {
    std::string sid = strf("%08d", i);
    reg.remember(sid, stateOf(sid, "1"), "", now);
  }
  EXPECT_FALSE(reg.findEnded("00000000"));
  EXPECT_TRUE(reg.findEnded("00000001"));
  EXPECT_EQ(reg.list(now)["ended_count"], 50);

  // Recording the same id again replaces its entry, with the new reason and time.
  reg.remember("00000007", stateOf("00000007", "1"), "接続が切れました: EOF", now + 3s);
  auto e = reg.findEnded("00000007");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->reason, "接続が切れました: EOF");
  EXPECT_EQ(endedMessage(*e, now + 4s), "その接続は 1s 前に切れました: 接続が切れました: EOF (sid 00000007)");
  EXPECT_EQ(reg.list(now + 4s)["ended_count"], 50);
}

TEST(EndedList, ListShowsEndedMapsNewestFirstWithTheirFacts) {
  Registry reg;
  auto now = Clock::now();
  Json failedState = stateOf("bbbbbbbb", "222222222");
  failedState["error"] = "古い理由";
  reg.remember("aaaaaaaa", stateOf("aaaaaaaa", "111111111"), "", now - 5s);
  reg.remember("bbbbbbbb", failedState, "パスコードが違います(残り 4 回)", now - 2s);
  Json l = reg.list(now);
  // The answer is a map: members in ascending key order.
  std::string text = dumpCompact(l);
  EXPECT_EQ(text.find("{\"ended\":"), 0u) << text;
  EXPECT_LT(text.find("\"ended_count\""), text.find("\"live_count\""));
  EXPECT_LT(text.find("\"note\""), text.find("\"sessions\""));
  EXPECT_EQ(l["note"], kListNote);
  EXPECT_EQ(l["live_count"], 0);
  EXPECT_TRUE(l["sessions"].is_array());
  ASSERT_EQ(endedSids(l), (std::vector<std::string>{"bbbbbbbb", "aaaaaaaa"}));
  const Json& b = l["ended"][0];
  EXPECT_EQ(b["state"], "ended");
  EXPECT_EQ(b["error"], "パスコードが違います(残り 4 回)");  // the reason replaces the saved "error"
  EXPECT_EQ(b["device"], "222222222");
  EXPECT_EQ(b["ended_ago_s"], 2);
  int64_t unixNow = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(b["ended_at"].get<int64_t>(), unixNow - 2, 1);
  const Json& a = l["ended"][1];
  EXPECT_FALSE(a.contains("error"));
  EXPECT_EQ(a["ended_ago_s"], 5);
  // Members of each map in ascending key order.
  std::string prev;
  for (auto it = b.begin(); it != b.end(); ++it) {
    EXPECT_LT(prev, it.key());
    prev = it.key();
  }
}

TEST(Reporter, KeepsFiftyAndStartsTheCallbackOncePerEvent) {
  Server srv;
  int calls = 0;
  srv.OnChange([&] { ++calls; });
  for (int i = 0; i < 51; i++) srv.Report("open", "123456789", strf("%08d", i), "繋ぎました");
  srv.Report("failed", "", "", "端末を確かめられません: x");
  // The callbacks run as tasks of the loop, not inside Report.
  EXPECT_EQ(calls, 0);
  testutil::runOnLoop([]() -> task<void> { co_await sleepFor(20ms); }());
  EXPECT_EQ(calls, 52);

  auto reps = srv.reg->reportsCopy();
  ASSERT_EQ(reps.size(), 50u);
  EXPECT_EQ(reps.front().SID, "00000002");
  Json last = reps.back().toJson();
  // "device" and "sid" are left out when empty; members in declared order.
  EXPECT_EQ(dumpCompact(last).substr(0, 6), "{\"at\":");
  EXPECT_FALSE(last.contains("device"));
  EXPECT_FALSE(last.contains("sid"));
  EXPECT_EQ(dumpCompact(reps.front().toJson()).find("\"kind\":\"open\",\"device\":\"123456789\",\"sid\":\"00000002\",\"text\":"),
            dumpCompact(reps.front().toJson()).find("\"kind\""));
}

TEST(Snapshot, FreshServerHasEmptyListsAndSortedMembers) {
  Server srv;
  srv.Name = "viewer";
  srv.ServerURL = "http://127.0.0.1:1";
  std::string text = dumpCompact(srv.Snapshot());
  EXPECT_EQ(text,
            "{\"controller_key\":false,\"devices\":[],\"name\":\"viewer\",\"ocr\":false,\"ok\":true,\"recent\":[],"
            "\"server\":\"http://127.0.0.1:1\",\"sessions\":0,\"version\":\"0.3.19\"}");
  srv.OCR.Cmd = {"tesseract"};
  srv.Key = viewer::Key{"l", "p", "q"};
  Json j = srv.Snapshot();
  EXPECT_EQ(j["ocr"], true);
  EXPECT_EQ(j["controller_key"], true);
}

TEST(Lookup, UnknownAndEndedIdsAnswer404And410) {
  Server srv;
  srv.Token = "t";
  srv.reg->remember("cafe0001", stateOf("cafe0001", "1"), "", Clock::now());
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/sessions/nope0000", 404, "その接続はありません(一度も繋がっていません): nope0000"},
      {"DELETE", "/sessions/nope0000", 404, "その接続はありません(一度も繋がっていません): nope0000"},
      {"GET", "/sessions/nope0000/frame", 404, "その接続はありません(一度も繋がっていません): nope0000"},
      {"GET", "/sessions/cafe0001", 410, "その接続は 0s 前に終わりました (sid cafe0001)"},
      {"DELETE", "/sessions/cafe0001", 410, "その接続は 0s 前に終わりました (sid cafe0001)"},
      {"POST", "/sessions/cafe0001/monitor", 410, "その接続は 0s 前に終わりました (sid cafe0001)"},
  };
  for (auto& c : cases) {
    auto res = get(srv, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
    auto j = Json::parse(res.body);
    EXPECT_EQ(j["error"], c.error) << c.method << " " << c.target;
  }
}

TEST(StatusPage, EscapesTheStateFileOnceAndKeepsTheRest) {
  EXPECT_EQ(htmlEscape(R"(a&b<c>d"e'f)"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");  // one pass: what it writes is not looked at again
  std::string page = renderStatusPage("/tmp/a&b<c>/orvik-remote-agent.json", "41234");
  EXPECT_NE(page.find("<code>/tmp/a&amp;b&lt;c&gt;/orvik-remote-agent.json</code>"), std::string::npos);
  EXPECT_EQ(page.find("{{STATE_FILE}}"), std::string::npos);
  // The SSH hint names the listener's port on both sides.
  EXPECT_NE(page.find("<code>ssh -L 41234:127.0.0.1:41234 このマシン</code>"), std::string::npos);
  EXPECT_EQ(page.find("{{PORT}}"), std::string::npos);
  EXPECT_EQ(page.find("7900"), std::string::npos);
  EXPECT_EQ(std::string(kStatusPageTemplate).size() - 14 - 2 * 8 +
                std::string("/tmp/a&amp;b&lt;c&gt;/orvik-remote-agent.json").size() + 2 * 5,
            page.size());
  // The port of a listen address; 7900 when there is none to read.
  for (auto [addr, port] : {std::pair{"127.0.0.1:7900", "7900"}, std::pair{"127.0.0.1:38211", "38211"},
                            std::pair{"[::1]:41000", "41000"}, std::pair{"", "7900"}, std::pair{"[::1]", "7900"},
                            std::pair{"127.0.0.1:", "7900"}})
    EXPECT_EQ(listenPort(addr), port) << addr;
}

TEST(StatusPage, ServedWithItsHeadersAndByteStable) {
  Server srv;
  srv.Token = "t";
  srv.StateDir = "/tmp/state\"x";
  auto first = get(srv, "GET", "/");
  srv.StateDir = "/somewhere/else";
  auto second = get(srv, "GET", "/");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  EXPECT_EQ(first.header("Content-Security-Policy"),
            "default-src 'none'; img-src 'self' blob:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "connect-src 'self'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(first.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(first.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(first.bodyView(), second.bodyView());
  EXPECT_NE(first.bodyView().find("/tmp/state&quot;x/orvik-remote-agent.json"), std::string::npos);
  // The same bytes, not a copy per request.
  EXPECT_EQ(first.sharedBody.get(), second.sharedBody.get());
}
