// Control messages from the device, the session's state map, records and the element list.
#include <gtest/gtest.h>

#include "unit/viewer/harness.h"

using namespace orvik;
using namespace orvik::viewer;
using namespace std::chrono;
using testutil::runOnLoop;

static void ctrl(Session& s, const char* json) { runOnLoop(SessionTest::ctrl(s, *parseJson(json))); }

TEST(Control, AuthOutcomeAndFirstFailureKept) {
  auto s = SessionTest::make();
  ctrl(*s, R"({"t":"auth_ok","name":"Desk","platform":"windows",
      "monitors":[{"id":1,"name":"A","w":1920.7,"h":1080,"primary":true},"junk",{"id":2}],
      "peers":[{"name":"me","id":"p1","since":1700000000,"self":true},{"name":"other","input":false}]})");
  EXPECT_EQ(s->Platform(), "windows");
  Json st = s->State();
  EXPECT_EQ(st["authed"], true);
  EXPECT_EQ(st["name"], "Desk");
  EXPECT_EQ(dumpCompact(st["monitors"]),
            R"([{"id":1,"name":"A","w":1920,"h":1080,"primary":true},{"id":2,"name":"","w":0,"h":0,"primary":false}])");
  EXPECT_EQ(dumpCompact(st["peers"]),
            R"([{"name":"me","id":"p1","since":1700000000,"self":true,"input":true},{"name":"other","id":"","since":0,"self":false,"input":false}])");
  // No "perm" in auth_ok: everything stays allowed.
  EXPECT_EQ(dumpCompact(st["perm"]), R"({"clip":true,"files":true,"input":true})");
  EXPECT_FALSE(st.contains("error"));

  ctrl(*s, R"({"t":"locked","retry_sec":30})");
  ctrl(*s, R"({"t":"auth_fail","remaining":2})");
  EXPECT_EQ(s->Failure(), "端末がロックされています(30 秒後に再試行)");
  EXPECT_EQ(s->State()["error"], "端末がロックされています(30 秒後に再試行)");

  struct Case {
    const char* msg;
    const char* failure;
  } cases[] = {
      {R"({"t":"auth_fail","remaining":2})", "パスコードが違います(残り 2 回)"},
      {R"({"t":"auth_fail"})", "パスコードが違います(残り 0 回)"},
      {R"({"t":"auth_fail","remaining":3.9})", "パスコードが違います(残り 3 回)"},
      {R"({"t":"locked","retry_sec":"x"})", "端末がロックされています(0 秒後に再試行)"},
  };
  for (auto& c : cases) {
    auto t = SessionTest::make();
    ctrl(*t, c.msg);
    EXPECT_EQ(t->Failure(), c.failure);
    EXPECT_FALSE(t->Closed());  // recording a failure does not close the session
  }
}

TEST(Control, PermissionsPeersStatsCursor) {
  auto s = SessionTest::make();
  ctrl(*s, R"({"t":"auth_ok","perm":{"input":false,"clip":false,"files":false}})");
  EXPECT_FALSE(SessionTest::perm(*s).Clip);
  // Missing members count as allowed, whatever they were before.
  ctrl(*s, R"({"t":"perm","input":false})");
  EXPECT_EQ(dumpCompact(s->State()["perm"]), R"({"clip":true,"files":true,"input":false})");

  ctrl(*s, R"({"t":"peers","peers":[{"name":"a"}]})");
  EXPECT_EQ(s->State()["peers"].size(), 1u);
  ctrl(*s, R"({"t":"peers","peers":"nope"})");
  EXPECT_EQ(s->State()["peers"].size(), 0u);

  ctrl(*s, R"({"fps":9.5,"kbps":300,"t":"stats"})");
  EXPECT_EQ(dumpCompact(s->State()["stats"]), R"({"fps":9.5,"kbps":300,"t":"stats"})");

  EXPECT_FALSE(s->Busy());
  ctrl(*s, R"({"t":"cursor","x":10.8,"y":-3.2,"shape":"busy"})");
  EXPECT_TRUE(s->Busy());
  EXPECT_EQ(dumpCompact(s->State()["cursor"]), R"({"shape":"busy","x":10,"y":-3})");
  ctrl(*s, R"({"t":"cursor","x":1,"y":2})");  // no shape: keeps busy
  EXPECT_TRUE(s->Busy());
  ctrl(*s, R"({"t":"cursor","shape":"loading"})");
  EXPECT_TRUE(s->Busy());
  ctrl(*s, R"({"t":"cursor","shape":"arrow"})");
  EXPECT_FALSE(s->Busy());
  // Unknown types, missing "t": nothing changes, nothing fails.
  ctrl(*s, R"({"t":"whatever","x":1})");
  ctrl(*s, R"({"x":1})");
  EXPECT_EQ(s->Failure(), "");
}

TEST(Control, PlainMessagesGoToControlHandlingExceptTheChallengeAndRelayNotice) {
  auto s = SessionTest::make();
  runOnLoop(SessionTest::plain(*s, R"({"t":"relay_ready"})"));
  runOnLoop(SessionTest::plain(*s, "not json"));
  runOnLoop(SessionTest::plain(*s, "[1,2]"));
  EXPECT_EQ(s->Failure(), "");
  runOnLoop(SessionTest::plain(*s, R"({"t":"auth_ok","platform":"linux"})"));
  EXPECT_EQ(s->Platform(), "linux");
  // An incomplete challenge fails a session that is not yet authenticated with the reason.
  auto t = SessionTest::make();
  runOnLoop(SessionTest::plain(*t, R"({"t":"challenge","nonce":"AAAA"})"));
  EXPECT_EQ(t->Failure(), "認証できません: challenge が壊れています");
}

TEST(Control, ChallengeErrors) {
  struct Case {
    const char* name;
    std::optional<Key> key;
    std::string passcode;
    std::string challenge;
    const char* failure;  // prefix
  } cases[] = {
      {"no host_pub", std::nullopt, "1", R"({"t":"challenge","nonce":"AAAA"})", "認証できません: challenge が壊れています"},
      {"host_pub not text", std::nullopt, "1", R"({"t":"challenge","nonce":"AAAA","host_pub":5})",
       "認証できません: challenge が壊れています"},
      {"nonce not base64", std::nullopt, "1", R"({"t":"challenge","nonce":"***","host_pub":"AAAA"})", "認証できません: "},
      {"host key not a point", std::nullopt, "1", R"({"t":"challenge","nonce":"AAAA","host_pub":"AAAA"})",
       "認証できません: ecdh: invalid public key"},
  };
  for (auto& c : cases) {
    Options o;
    o.Passcode = c.passcode;
    o.Key = c.key;
    auto s = SessionTest::make(o);
    runOnLoop(SessionTest::plain(*s, c.challenge));
    EXPECT_EQ(s->Failure().rfind(c.failure, 0), 0u) << c.name << ": " << s->Failure();
  }
}

TEST(State, KeysSortedAndOptionalMembers) {
  Options o;
  o.Device = "123456789";
  auto s = SessionTest::make(o);
  Json st = s->State();
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"authed", "closed", "cursor", "device", "monitors", "name", "peers", "perm",
                                            "platform", "sid", "since", "transport", "viewer_name"}));
  EXPECT_EQ(st["transport"], "relay");
  EXPECT_EQ(st["viewer_name"], "Orvik Remote for Agent");
  EXPECT_EQ(st["device"], "123456789");
  EXPECT_EQ(st["sid"], "0123abcd");
  EXPECT_NEAR(st["since"].get<double>(), double(time(nullptr)), 5);
  EXPECT_EQ(dumpCompact(st["cursor"]), R"({"shape":"","x":0,"y":0})");

  SessionTest::part(*s, jpegPart(12, 0, 1, 320, 200, 0, "\xFF\xD8-frame-\xFF\xD9"));
  ctrl(*s, R"({"t":"stats","a":1})");
  SessionTest::fail(*s, "boom");
  st = s->State();
  keys.clear();
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"authed", "closed", "cursor", "device", "error", "frame", "monitors", "name",
                                            "peers", "perm", "platform", "sid", "since", "stats", "transport", "viewer_name"}));
  // Nested maps of the answer are written in key order too; records keep their declared order.
  Json f = st["frame"];
  std::vector<std::string> fk;
  for (auto it = f.begin(); it != f.end(); ++it) fk.push_back(it.key());
  EXPECT_EQ(fk, (std::vector<std::string>{"age_ms", "bytes", "h", "seq", "w"}));
  EXPECT_EQ(f["seq"], 12);
  EXPECT_EQ(f["w"], 320);
  EXPECT_EQ(f["bytes"], 11);
  EXPECT_GE(f["age_ms"].get<int64_t>(), 0);
}

TEST(Input, RefusedWhileTheDeviceForbidsIt) {
  auto s = SessionTest::make();
  ctrl(*s, R"({"t":"perm","input":false})");
  auto e = runOnLoop(s->SendInput(Json{{"t", "mm"}, {"x", 1}, {"y", 2}}));
  EXPECT_EQ(e.text(), "この端末は操作を許可していません(端末側のプロフィール窓で外されています)");
  // Allowed but no keys yet.
  ctrl(*s, R"({"t":"perm"})");
  e = runOnLoop(s->SendInput(Json{{"t", "mm"}}));
  EXPECT_EQ(e.text(), "relay closed");
  EXPECT_EQ(runOnLoop(s->SendCtrl(Json{{"t", "x"}})).text(), "まだ鍵が確立していません");
}

TEST(Elements, ParsingDefaultsAndJsonForm) {
  auto e = parseElements(*parseJson(R"({"t":"elements",
      "items":[{"name":"OK","role":"button","x":10.9,"y":20,"w":5,"h":7,"src":"uia"},
               {"name":"Field","role":"edit","value":"abc","x":-3,"y":0,"w":-7,"h":3,"enabled":false,"focus":true},
               "skip", 5, {"name":7,"enabled":"yes","focus":1}],
      "sources":["uia",3,null], "notes":["a"]})"));
  ASSERT_EQ(e.Items.size(), 3u);
  EXPECT_EQ(e.Items[0].X, 10);
  EXPECT_EQ(e.Items[0].CX(), 12);
  EXPECT_EQ(e.Items[0].CY(), 23);
  EXPECT_TRUE(e.Items[0].Enabled);
  EXPECT_FALSE(e.Items[0].Focus);
  EXPECT_EQ(e.Items[1].CX(), -6);  // -3 + (-7/2 = -3): truncation toward zero
  EXPECT_EQ(e.Items[2].Name, "");
  EXPECT_TRUE(e.Items[2].Enabled);
  EXPECT_FALSE(e.Items[2].Focus);
  EXPECT_EQ(e.Sources, (std::vector<std::string>{"uia", "", ""}));
  EXPECT_EQ(dumpCompact(e.Items[0].toJson()), R"({"name":"OK","role":"button","x":10,"y":20,"w":5,"h":7,"enabled":true,"src":"uia"})");
  EXPECT_EQ(dumpCompact(e.Items[1].toJson()),
            R"({"name":"Field","role":"edit","value":"abc","x":-3,"y":0,"w":-7,"h":3,"enabled":false,"focus":true,"src":""})");
  EXPECT_TRUE(e.toJson().contains("notes"));
  auto empty = parseElements(*parseJson(R"({"t":"elements"})"));
  EXPECT_TRUE(empty.Items.empty());
  EXPECT_EQ(dumpCompact(empty.toJson()), R"({"items":[],"sources":[]})");
}

TEST(Elements, StructureNeedsAuthentication) {
  auto s = SessionTest::make();
  auto r = runOnLoop(s->Structure(true, false, 100, 1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.err.text(), "まだ認証が済んでいません");
}

TEST(Urls, WebSocketBase) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"https://svc.example.com/base///", "wss://svc.example.com/base"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080"},
      {"https://a/http://b", "wss://a/ws://b"},
      {"ftp://x/", "ftp://x"},
      {"svc.example.com", "svc.example.com"},
  };
  for (auto& c : cases) EXPECT_EQ(wsURL(c.in), c.out) << c.in;
}

TEST(Urls, SameServiceIsSchemeHostAndPort) {
  const char* base = "https://svc.example.com";
  struct Case {
    const char* other;
    bool same;
  } cases[] = {
      {"https://svc.example.com", true},
      {"https://svc.example.com/", true},
      {"https://svc.example.com/some/path//", true},
      {"HTTPS://SVC.Example.COM", true},
      {"https://svc.example.com:443", true},
      {"https://svc.example.com:0443/", true},
      {"https://svc.%65xample.com", true},
      {"https://svc.example.com?x=1#f", true},
      {"http://svc.example.com", false},  // another scheme: the token would travel in the clear
      {"https://svc.example.com:8443", false},
      {"https://svc.example.com.evil.test", false},
      {"https://evil.test/svc.example.com", false},
      {"https://svc.example.com@evil.test", false},
      {"https://svc.example.com:443@evil.test/", false},
      {"svc.example.com", false},
      {"", false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(SameService(c.other, base), c.same) << c.other;
    EXPECT_EQ(SameService(base, c.other), c.same) << c.other;
  }
  EXPECT_TRUE(SameService("http://127.0.0.1", "http://127.0.0.1:80/"));
  EXPECT_FALSE(SameService("http://127.0.0.1:8080", "http://localhost:8080"));
  EXPECT_TRUE(SameService("http://[::1]:9/", "http://[::1]:9"));
  EXPECT_FALSE(SameService("http://[::1]:9", "http://127.0.0.1:9"));
  // A configured value that is no URL still matches itself exactly, and nothing else.
  EXPECT_TRUE(SameService("svc.example.com", "svc.example.com"));
  EXPECT_FALSE(SameService("svc.example.com", "svc.example.com/"));
}

TEST(Ffmpeg, FoundOnceForTheProcess) {
  const std::string& a = ffmpegPath();
  const std::string& b = ffmpegPath();
  EXPECT_EQ(&a, &b);
  if (!a.empty()) {
    EXPECT_EQ(access(a.c_str(), X_OK), 0);
  }
}
