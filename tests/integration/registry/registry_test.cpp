// Opening, listing, looking up and closing sessions through the real `serve` against the
// stand-in service; the watcher, the ended list and the event feed as a caller sees them.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>

#include "integration/registry/agent_sim.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {

// Runs a real agent process against one simulated service shared by the suite and checks the
// session registry through HTTP. A test registers its devices at the service first, starts an
// agent of its own, opens sessions, and then reads them back from `/sessions` and from the
// `recent` reports in `/healthz`. The fresh agent makes exact counts possible, while the shared
// service is why the tests use different device ids. Sessions leave the live list by request, by a
// failure on the device's side or by shutdown, and the tests tell these apart by status, message
// text and report kind.
const char* kNever = "その接続はありません(一度も繋がっていません): ";

// One stand-in service for the whole suite; each test adds its own devices.
class Registry : public ::testing::Test {
 protected:
  // The simulator is moved to the heap so that the suite, not static destruction, decides when it
  // ends.
  static void SetUpTestSuite() { sim_ = new Sim(startSim()); }
  static void TearDownTestSuite() {
    delete sim_;
    // Clearing the pointer keeps it from dangling if the suite is set up again in the same
    // process, as with a repeated run.
    sim_ = nullptr;
  }
  // Valid only between suite set-up and tear-down; outside that span it would dereference null.
  static Sim& sim() { return *sim_; }
  static Sim* sim_;
};
Sim* Registry::sim_ = nullptr;

// Asks the agent afresh on each call, so the result is a snapshot: call it again after an action
// instead of keeping an earlier one.
Json recent(const Agent& a) { return bodyJson(a.get("/healthz"))["recent"]; }

// The first report of a kind for a session id (or for no id when sid is empty and device matches).
std::optional<Json> findReport(const Json& recent, const std::string& kind, const std::string& sid) {
  // The scan starts at the oldest report and compares kind as well as sid, because one session
  // leaves both an "open" and a later "closed" or "failed" report.
  for (auto& r : recent)
    if (str(r, "kind") == kind && str(r, "sid") == sid) return r;
  return std::nullopt;
}

// Finds a session in the `ended` array of a `/sessions` answer. When the sid is not there the
// result is a null value, so callers test `is_object()` before reading fields.
Json endedEntry(const Json& list, const std::string& sid) {
  for (auto& e : list["ended"])
    if (str(e, "sid") == sid) return e;
  return Json();
}

}  // namespace

TEST_F(Registry, FreshServiceHasEmptyListsNotNull) {
  auto a = startAgentFor(sim());
  auto l = a.get("/sessions");
  ASSERT_EQ(l.status, 200);
  EXPECT_EQ(l.header("Content-Type"), "application/json; charset=utf-8");
  // The raw text is compared because parsing would hide what matters here besides the values:
  // unescaped Japanese, the layout and the final newline.
  EXPECT_EQ(l.body,
            "{\"ended\":[],\"ended_count\":0,\"live_count\":0,\"note\":\"sessions は現在の接続。直前に終わったものは ended "
            "にあります(30分保持)。両方 0 のときだけ「一度も繋いでいない」です。\",\"sessions\":[]}\n");
  auto h = a.get("/healthz");
  Json j = bodyJson(h);
  EXPECT_EQ(j["sessions"], 0);
  // Dumping to text separates an empty array from null, which would print as `null`.
  EXPECT_EQ(dumpCompact(j["devices"]), "[]");
  EXPECT_EQ(dumpCompact(j["recent"]), "[]");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["version"], "0.3.19");
  EXPECT_EQ(j["server"], sim().url);
  // No token needed for the health check.
  EXPECT_EQ(httpRequest(a.addr, "GET", "/healthz").status, 200);
}

// The table runs against one agent, so its reports pile up and the order of the rows matters.
// Refusals of a readable request add one report; bodies that cannot be parsed add none.
TEST_F(Registry, FailedOpensAnswerTheirStatusAndAreReported) {
  // With an empty name the error has to fall back to the device id, as the 444000111 row expects.
  Json noName = deviceConfig("444000111", "", "linux", 160, 120, "1");
  // Registered but offline, which must answer 409 and not the 400 of an id the service does not
  // know.
  noName["online"] = false;
  putDevice(sim(), noName);
  putDevice(sim(), deviceConfig("444000222", "Pass Box", "windows", 160, 120, "24680"));
  auto a = startAgentFor(sim());
  struct Case {
    std::string body;
    int status;
    std::string error;       // exact, or a prefix when prefix is set
    bool prefix;
    std::string reportText;  // "" when no report is made
    std::string device;
  } cases[] = {
      {"", 400, "その端末 ID は登録されていません", false, "端末を確かめられません: その端末 ID は登録されていません", ""},
      {"{\"device\":", 400, "本文が JSON ではありません: ", true, "", ""},
      {"{\"device\":123}", 400, "本文が JSON ではありません: ", true, "", ""},
      {R"({"device":"000000000"})", 400, "その端末 ID は登録されていません", false,
       "端末を確かめられません: その端末 ID は登録されていません", "000000000"},
      {R"({"device":"555555555","passcode":"111111"})", 409, "Sim Offline はオフラインです", false,
       "Sim Offline はオフラインです", "555555555"},
      {R"({"device":"444000111"})", 409, "444000111 はオフラインです", false, "444000111 はオフラインです", "444000111"},
      {R"({"device":"444000222","passcode":"wrong"})", 502, "パスコードが違います", true, "繋げません: パスコードが違います",
       "444000222"},
  };
  // Reports expected so far. Down the seven rows it goes 1, 1, 1, 2, 3, 4, 5: the two malformed
  // bodies leave it where it was.
  size_t reports = 0;
  for (auto& c : cases) {
    auto r = a.post("/sessions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    std::string err = str(bodyJson(r), "error");
    // `rfind(text, 0)` can match only at position 0, so this is a prefix test; the tail of the
    // message is left open.
    if (c.prefix) EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    else EXPECT_EQ(err, c.error);
    Json rec = recent(a);
    if (c.reportText.empty()) {
      EXPECT_EQ(rec.size(), reports) << c.body;
      continue;
    }
    // The increment happens once, as part of the comparison. It must be an ASSERT, since
    // `rec.back()` below needs a non-empty array.
    ASSERT_EQ(rec.size(), ++reports) << c.body;
    const Json& last = rec.back();
    EXPECT_EQ(last["kind"], "failed");
    EXPECT_EQ(str(last, "text").rfind(c.reportText, 0), 0u) << last;
    // The key is left out when the request named no device, but an unregistered id such as
    // 000000000 is still reported.
    EXPECT_EQ(last.contains("device"), !c.device.empty()) << last;
    if (!c.device.empty()) EXPECT_EQ(last["device"], c.device);
    // These opens failed before a session existed, so there is no id to report.
    EXPECT_FALSE(last.contains("sid"));
    // Date and time to the whole second, then either `Z` or a numeric offset; fractions of a
    // second would not match.
    EXPECT_TRUE(std::regex_match(str(last, "at"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
        << last;
  }
  EXPECT_EQ(bodyJson(a.get("/sessions"))["live_count"], 0);
}

TEST_F(Registry, OpenInspectCloseThen410) {
  putDevice(sim(), deviceConfig("444000333", "Close Box", "windows", 200, 150, "1357"));
  auto a = startAgentFor(sim());
  auto r = a.post("/sessions", R"({"device":"444000333","passcode":"1357","name":"tester"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json st = bodyJson(r);
  std::string sid = str(st, "sid");
  // The id is later spliced into regular expressions as it stands, which works because hex digits
  // have no special meaning there.
  EXPECT_TRUE(std::regex_match(sid, std::regex("[0-9a-f]{8}"))) << sid;
  EXPECT_EQ(st["device"], "444000333");
  EXPECT_EQ(st["authed"], true);
  EXPECT_EQ(st["viewer_name"], "tester");

  Json l = bodyJson(a.get("/sessions"));
  ASSERT_EQ(l["live_count"], 1);
  EXPECT_EQ(l["sessions"][0]["sid"], sid);
  EXPECT_EQ(l["sessions"][0]["state"], "live");
  EXPECT_EQ(a.get("/sessions/" + sid).status, 200);
  // The report is already there when the open has been answered, so no waiting is needed, unlike
  // for the "closed" one further down.
  auto open = findReport(recent(a), "open", sid);
  ASSERT_TRUE(open);
  EXPECT_EQ((*open)["text"], "繋ぎました");
  EXPECT_EQ((*open)["device"], "444000333");

  auto c = a.del("/sessions/" + sid);
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "{\"ok\":true}\n");
  // The device was told goodbye.
  EXPECT_FALSE(ctrlMessages(sim(), "444000333", 0, "bye").empty());

  // The age is in whole seconds. The close has only just happened, so 0 is usual and 1 allows for
  // a second boundary in between.
  std::regex gone("その接続は [01]s 前に終わりました \\(sid " + sid + "\\)");
  auto g = a.get("/sessions/" + sid);
  EXPECT_EQ(g.status, 410);
  EXPECT_TRUE(std::regex_match(str(bodyJson(g), "error"), gone)) << g.body;
  // A second close is not a success and not an unknown id: it gets the same 410 as a lookup.
  auto again = a.del("/sessions/" + sid);
  EXPECT_EQ(again.status, 410);
  EXPECT_TRUE(std::regex_match(str(bodyJson(again), "error"), gone)) << again.body;
  EXPECT_EQ(a.get("/sessions/" + sid + "/frame").status, 410);

  l = bodyJson(a.get("/sessions"));
  EXPECT_EQ(l["live_count"], 0);
  Json e = endedEntry(l, sid);
  ASSERT_TRUE(e.is_object()) << l;
  EXPECT_EQ(e["state"], "ended");
  // A session closed by request has no error; one that failed does, and callers can tell the two
  // by this key.
  EXPECT_FALSE(e.contains("error"));
  EXPECT_TRUE(e["ended_at"].is_number_integer());
  EXPECT_LE(e["ended_ago_s"].get<int64_t>(), 1);
  EXPECT_EQ(e["device"], "444000333");

  // The watcher reports the end at its next look (every 2 s).
  EXPECT_TRUE(eventually([&] { return findReport(recent(a), "closed", sid).has_value(); }, 4000ms));
  // The wait only proved that the report exists, so it is fetched again to look at its contents.
  // The limit of 4 s leaves room for a full 2 s interval of the watcher.
  auto closed = findReport(recent(a), "closed", sid);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["text"], "切れました");
  EXPECT_EQ((*closed)["device"], "444000333");
}

// Maps of the answer come out with their keys in ascending order; "monitors" and "peers" hold
// records, written in their declared order.
TEST_F(Registry, StateMapWritesMapsSortedAndRecordsInOrder) {
  // The device has to be registered before the agent is asked to open a session to it.
  putDevice(sim(), deviceConfig("444000999", "Order Box", "windows", 200, 150, "4321"));
  auto a = startAgentFor(sim());
  std::string sid = openSession(a, "444000999", "4321");
  ASSERT_FALSE(sid.empty());
  // The keys are sent out of order on purpose, also inside `nested`, so that sorted output cannot
  // be a mere copy of the input.
  auto sent = simCall(sim(), "POST", "/_sim/devices/444000999/send",
                      R"({"msg":{"t":"stats","zz":1,"fps":3,"kbps":2,"nested":{"b":1,"a":2}}})");
  ASSERT_EQ(sent.status, 200);
  std::string text;
  // The stats message and the first frame arrive independently of the open, so the test waits for
  // both. `text` lives outside the lambda so that the last answer can be printed on a timeout and
  // examined below.
  ASSERT_TRUE(eventually(
      [&] {
        text = a.get("/sessions/" + sid).body;
        return text.find("\"zz\"") != std::string::npos && text.find("\"frame\"") != std::string::npos;
      },
      3000ms))
      << text;
  EXPECT_NE(text.find("\"perm\":{\"clip\":true,\"files\":true,\"input\":true}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"cursor\":{\"shape\":"), std::string::npos) << text;
  EXPECT_NE(text.find("\"frame\":{\"age_ms\":"), std::string::npos) << text;
  EXPECT_NE(text.find("\"stats\":{\"fps\":3,\"kbps\":2,\"nested\":{\"a\":2,\"b\":1},\"t\":\"stats\",\"zz\":1}"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"monitors\":[{\"id\":0,\"name\":"), std::string::npos) << text;
  EXPECT_NE(text.find("\"peers\":[{\"name\":"), std::string::npos) << text;
  // The top level too, in the list as well.
  Json st = bodyJson(a.get("/sessions"))["sessions"][0];
  // An empty string sorts below any non-empty key, so the first comparison passes. The strict
  // comparison also rejects a repeated key.
  std::string prev;
  for (auto it = st.begin(); it != st.end(); ++it) {
    EXPECT_LT(prev, it.key());
    prev = it.key();
  }
}

TEST_F(Registry, UnknownIdsAnswer404ForEveryVerb) {
  auto a = startAgentFor(sim());
  // The first element names `std::pair` so that the type of the list can be deduced; the bare
  // braces after it then convert to that type.
  for (auto [method, path] : {std::pair{"GET", ""}, {"DELETE", ""}, {"GET", "/frame"}, {"POST", "/still"},
                              {"GET", "/clipboard"}}) {
    auto r = a.call(method, std::string("/sessions/0badc0de") + path);
    EXPECT_EQ(r.status, 404) << method << path;
    // The endpoints share one message: an id that was never connected is told apart from an ended
    // one, which answers 410.
    EXPECT_EQ(str(bodyJson(r), "error"), std::string(kNever) + "0badc0de");
  }
}

TEST_F(Registry, SessionFailingByItselfIsListedEndedWithItsError) {
  // Kept in a variable because registering this same device a second time is what breaks the
  // session.
  Json dev = deviceConfig("444000444", "Drop Box", "windows", 200, 150, "9753");
  putDevice(sim(), dev);
  auto a = startAgentFor(sim());
  std::string sid = openSession(a, "444000444", "9753");
  ASSERT_FALSE(sid.empty());
  // Replacing the device at the service ends its sessions from the device's side.
  auto t0 = std::chrono::steady_clock::now();
  putDevice(sim(), dev);
  Json e;
  ASSERT_TRUE(eventually(
      [&] {
        e = endedEntry(bodyJson(a.get("/sessions")), sid);
        return e.is_object();
      },
      4000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);  // the watcher looks every 2 s
  std::string why = str(e, "error");
  ASSERT_FALSE(why.empty()) << e;
  // Only the beginning is fixed; the rest of the reason is carried over and compared with the 410
  // answer below.
  EXPECT_EQ(why.rfind("接続が切れました", 0), 0u) << why;

  auto g = a.get("/sessions/" + sid);
  EXPECT_EQ(g.status, 410);
  // The group captures the reason between the age and the sid, so it can be matched against the
  // `error` in the ended list. A single digit is enough for an end found within seconds.
  std::regex form("その接続は [0-9]s 前に切れました: (.*) \\(sid " + sid + "\\)");
  std::smatch m;
  std::string text = str(bodyJson(g), "error");
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  EXPECT_EQ(m[1].str(), why);

  // An end nobody asked for is reported as "failed" with its reason, not as "closed".
  auto rep = findReport(recent(a), "failed", sid);
  ASSERT_TRUE(rep);
  EXPECT_EQ((*rep)["text"], why);
  EXPECT_EQ((*rep)["device"], "444000444");
  Json h = bodyJson(a.get("/healthz"));
  EXPECT_EQ(h["sessions"], 0);
}

TEST_F(Registry, RequestAfterTheEndButBeforeTheWatcherRecordsItAtOnce) {
  Json dev = deviceConfig("444000555", "Race Box", "windows", 200, 150, "8642");
  putDevice(sim(), dev);
  // The watcher's first look is at once, the next only after ten minutes: the end can only be
  // found by the lookup.
  auto a = startAgentFor(sim(), {"ORVIK_SEAM_WATCH_MS=600000"});
  std::string sid = openSession(a, "444000555", "8642");
  ASSERT_FALSE(sid.empty());
  putDevice(sim(), dev);
  // Still listed as live, but its state shows it closed; the snapshot still counts it.
  Json live;
  // Both conditions must hold in one answer: the session is already closed yet still counted as
  // live. Polling the list must therefore not retire it, or this state could not be seen.
  ASSERT_TRUE(eventually(
      [&] {
        Json l = bodyJson(a.get("/sessions"));
        // Leaves before `sessions[0]` is read from a list that may be empty.
        if (l["live_count"] != 1) return false;
        live = l["sessions"][0];
        return live["closed"] == true;
      },
      4000ms));
  EXPECT_EQ(live["state"], "live");
  EXPECT_EQ(bodyJson(a.get("/healthz"))["sessions"], 1);

  // This lookup is what finds the closed session and moves it to the ended list. Its text differs
  // from later answers, which come from the ended entry.
  auto g = a.get("/sessions/" + sid + "/frame");
  EXPECT_EQ(g.status, 410);
  EXPECT_EQ(str(bodyJson(g), "error"), "その接続は終了しています: " + sid);

  Json l = bodyJson(a.get("/sessions"));
  EXPECT_EQ(l["live_count"], 0);
  Json e = endedEntry(l, sid);
  ASSERT_TRUE(e.is_object()) << l;
  // Recorded without a reason, but the saved state map still carries the session's failure.
  EXPECT_FALSE(str(e, "error").empty());
  // The second lookup finds the ended entry. Its text is the plain form without a reason, unlike a
  // failure the watcher noticed.
  auto again = a.get("/sessions/" + sid);
  EXPECT_EQ(again.status, 410);
  EXPECT_TRUE(std::regex_match(str(bodyJson(again), "error"),
                               std::regex("その接続は [01]s 前に終わりました \\(sid " + sid + "\\)")))
      << again.body;
}

TEST_F(Registry, TwoSessionsToOneDeviceAreBothCounted) {
  putDevice(sim(), deviceConfig("444000666", "Twin Box", "windows", 200, 150, "1111"));
  putDevice(sim(), deviceConfig("222000666", "Other Box", "android", 150, 200, "2222"));
  auto a = startAgentFor(sim());
  std::string s1 = openSession(a, "444000666", "1111");
  std::string s2 = openSession(a, "444000666", "1111");
  std::string s3 = openSession(a, "222000666", "2222");
  ASSERT_FALSE(s1.empty() || s2.empty() || s3.empty());
  EXPECT_NE(s1, s2);
  Json h = bodyJson(a.get("/healthz"));
  EXPECT_EQ(h["sessions"], 3);
  // One entry per session, not per device: the shared id appears twice. The ids are sorted, since
  // the 222 device was opened last but comes first.
  EXPECT_EQ(dumpCompact(h["devices"]), "[\"222000666\",\"444000666\",\"444000666\"]");
  Json l = bodyJson(a.get("/sessions"));
  EXPECT_EQ(l["live_count"], 3);
  // A set leaves the order of the live list open and would show a repeated sid as a missing one.
  std::set<std::string> sids;
  for (auto& s : l["sessions"]) sids.insert(str(s, "sid"));
  EXPECT_EQ(sids, (std::set<std::string>{s1, s2, s3}));
  // Closing one leaves the other to the same device working.
  EXPECT_EQ(a.del("/sessions/" + s1).status, 200);
  EXPECT_EQ(a.get("/sessions/" + s2).status, 200);
  EXPECT_EQ(dumpCompact(bodyJson(a.get("/healthz"))["devices"]), "[\"222000666\",\"444000666\"]");
}

TEST_F(Registry, The51stEndForgetsTheFirstAndTheFeedKeeps50) {
  putDevice(sim(), deviceConfig("444000777", "Churn Box", "windows", 64, 64, "7777"));
  auto a = startAgentFor(sim());
  std::vector<std::string> sids;
  // One open and close more than the 50 ends that are kept, so the first has to drop out.
  for (int i = 0; i < 51; i++) {
    std::string sid = openSession(a, "444000777", "7777");
    ASSERT_FALSE(sid.empty()) << i;
    ASSERT_EQ(a.del("/sessions/" + sid).status, 200);
    sids.push_back(sid);
  }
  // A forgotten end is indistinguishable from an id that never existed, down to the message.
  auto first = a.get("/sessions/" + sids[0]);
  EXPECT_EQ(first.status, 404);
  EXPECT_EQ(str(bodyJson(first), "error"), kNever + sids[0]);
  // The second session is still known, so exactly one entry was dropped.
  EXPECT_EQ(a.get("/sessions/" + sids[1]).status, 410);
  Json l = bodyJson(a.get("/sessions"));
  EXPECT_EQ(l["ended_count"], 50);
  EXPECT_EQ(l["ended"].size(), 50u);
  // Newest first.
  for (size_t i = 1; i < l["ended"].size(); i++)
    EXPECT_GE(l["ended"][i - 1]["ended_at"].get<int64_t>(), l["ended"][i]["ended_at"].get<int64_t>());
  // The 51 "open" reports alone overflow the feed, so its size does not depend on how many
  // "closed" ones the watcher has added.
  Json rec = recent(a);
  EXPECT_EQ(rec.size(), 50u);
  // 51 "open" reports plus the watchers' "closed" ones: only the newest 50 remain, oldest first.
  EXPECT_NE(str(rec[0], "sid"), sids[0]);
}

TEST_F(Registry, ShutdownClosesEveryLiveSession) {
  putDevice(sim(), deviceConfig("444000888", "Stop Box", "windows", 64, 64, "8888"));
  auto a = startAgentFor(sim());
  // Taken before the opens, so that the goodbyes are counted from this point in the device's log.
  uint64_t since = simEventsNext(sim(), "444000888");
  ASSERT_FALSE(openSession(a, "444000888", "8888").empty());
  ASSERT_FALSE(openSession(a, "444000888", "8888").empty());
  // The agent must end by itself with exit code 0 within 10 s of the signal. The service keeps
  // running, so its log can still be read afterwards.
  EXPECT_EQ(a.proc.signalAndWait(SIGTERM, 10000ms), 0) << a.proc.err;
  EXPECT_NE(a.proc.err.find("終了します…"), std::string::npos);
  // Two sessions to one device need a goodbye each; a single message would mean that one session
  // was skipped.
  EXPECT_EQ(ctrlMessages(sim(), "444000888", since, "bye", 2).size(), 2u);
}
