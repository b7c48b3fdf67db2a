// Enrolment against the simulator's bridge service, bridge-login as a user runs it, and serve
// picking the saved enrolment up.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "bridge/enroll.h"
#include "core/files.h"
#include "integration/bridge/bridge_sim.h"

using namespace orvik;
using namespace orvik::bridge;
using namespace orvik::testutil;
using namespace std::chrono;

namespace {

// The one account the simulator is given. The email and password match those in args(), so an
// unchanged args() logs in, and the name and tenantName are what the tests expect back as Account
// and Tenant.
const Json kAccount = Json{{"email", "ai@example.test"}, {"password", "pw 1"}, {"name", "Aiko"}, {"tenantName", "Orvik Lab"}};
// The version and hash must come back in the login as eulaVersion and eulaHash. The two-line body
// shows that bridge-login prints the text with its line break kept.
const Json kTerms = Json{{"version", "3"}, {"hash", "sha256:abc"}, {"body", "第1条 使ってよい。\n第2条 壊さない。"}};

// Arguments that succeed against kAccount. Consent is off unless asked for, and a test that needs
// a failure or another address overwrites the field afterwards.
EnrollArgs args(const BridgeSim& b, const std::string& state, bool accept = false) {
  EnrollArgs a;
  a.bridge = b.sim.url;
  a.email = "ai@example.test";
  a.password = "pw 1";
  a.handlerName = "agent-1";
  a.acceptEula = accept;
  a.stateDir = state;
  return a;
}

// Permission bits without the file type. A path that can't be read gives 0, so a missing file
// fails the comparison with 0600 or 0700 instead of passing unnoticed.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The login bodies the simulator has received since it started, the latest last. They add up over
// a test, so expected counts include earlier Enroll calls. No wait is needed, since Enroll has
// returned by then.
std::vector<Json> logins(BridgeSim& b) {
  std::vector<Json> out;
  for (auto& e : b.events(0, "login")) out.push_back(e["body"]);
  return out;
}

}  // namespace

TEST(Enroll, WithoutTermsSavesTheHandlerCredentials) {
  BridgeSim b;
  b.config(Json{{"accounts", Json::array({kAccount})}});
  // Consent given where there are no terms must change nothing: both rounds are expected to send
  // the same login body, without any eula field.
  for (bool accept : {false, true}) {
    // Two levels below the temporary directory that don't exist yet, so the 0700 checked below
    // belongs to a directory Enroll had to create.
    std::string state = makeTempDir() + "/new/state";
    auto r = Enroll(args(b, state, accept));
    ASSERT_TRUE(r.ok()) << r.err.msg;
    EXPECT_EQ(r.value.Bridge, "ws://" + b.sim.addr + "/bridge/ws");
    EXPECT_EQ(r.value.Tenant, "Orvik Lab");
    EXPECT_EQ(r.value.Account, "Aiko");
    EXPECT_FALSE(r.value.ID.empty());
    EXPECT_EQ(r.value.Token.size(), 32u);

    std::string file = state + "/vendrel.json";
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(state), 0700u);
    auto text = readFile(file);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->back(), '\n');
    // These 14 characters are the brace, the line break, two spaces, the quoted key, the colon and
    // a space. They pin both the two-space indent and "bridge" as the first key.
    EXPECT_EQ(text->substr(0, 14), "{\n  \"bridge\": ");
    auto j = parseJson(*text);
    ASSERT_TRUE(j);
    // The expected order is not alphabetical, so this check relies on Json keeping keys in the
    // order of the text.
    std::vector<std::string> keys;
    for (auto& [k, v] : j->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"bridge", "id", "token", "tenant", "account", "added_at"}));
    // regex_match must cover the whole string, so fractions of a second fail, as does a time
    // without Z or an offset.
    EXPECT_TRUE(std::regex_match((*j)["added_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
    EXPECT_EQ(text->find("pw 1"), std::string::npos);  // the password is never saved

    auto loaded = LoadEnrollment(state);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Token, r.value.Token);
  }
  auto sent = logins(b);
  // One login for each round of the loop. Comparing the dumped text also catches extra keys and a
  // changed key order.
  ASSERT_EQ(sent.size(), 2u);
  for (auto& l : sent) {
    EXPECT_EQ(dumpCompact(l), dumpCompact(Json{{"handlerType", "orvik-agent"},
                                               {"email", "ai@example.test"},
                                               {"password", "pw 1"},
                                               {"handlerName", "agent-1"}}));
  }
  EXPECT_EQ(b.events(0, "login")[0]["content_type"], "application/json");
}

TEST(Enroll, AddressFormsLeadToTheSameBridge) {
  BridgeSim b;
  b.config(Json{{"accounts", Json::array({kAccount})}, {"login_bridge", ""}});
  std::string host = b.sim.addr;
  for (std::string addr : {"ws://" + host + "/ws", "ws://" + host + "/ws/", "  http://" + host + "/ "}) {
    auto a = args(b, makeTempDir());
    a.bridge = addr;
    auto r = Enroll(a);
    ASSERT_TRUE(r.ok()) << addr << ": " << r.err.msg;
    // Without "bridge" in the answer, the base URL becomes the WebSocket address.
    EXPECT_EQ(r.value.Bridge, "ws://" + host + "/ws") << addr;
  }
  struct Case {
    const char* answered;
    // Null means the address built from the simulator's own host, which the loop puts together.
    const char* saved;
  } cases[] = {
      {"https://vendrel.test/", "wss://vendrel.test/ws"},
      {"ws://vendrel.test:9000/", "ws://vendrel.test:9000/ws"},
      {"   ", nullptr},  // blank: the base URL is used
  };
  for (auto& c : cases) {
    // Only this key changes, and the account configured above still logs in. An https answer is
    // saved as wss, the final slash gives way to /ws, and a port such as 9000 stays.
    b.config(Json{{"login_bridge", c.answered}});
    auto r = Enroll(args(b, makeTempDir()));
    ASSERT_TRUE(r.ok()) << r.err.msg;
    EXPECT_EQ(r.value.Bridge, c.saved ? std::string(c.saved) : "ws://" + host + "/ws") << c.answered;
  }
}

TEST(Enroll, TermsNeedConsentAndTravelWithTheLogin) {
  BridgeSim b;
  b.config(Json{{"accounts", Json::array({kAccount})}, {"eula", kTerms}});
  std::string state = makeTempDir();
  auto r = Enroll(args(b, state, false));
  ASSERT_TRUE(r.err.is(ErrKind::EulaNeeded)) << r.err.msg;
  EXPECT_EQ(r.err.msg, "利用許諾への同意が要ります(版 3)");
  // The result carries the terms along with the error, so a caller can show them without fetching
  // them again.
  EXPECT_EQ(r.eula.Version, "3");
  EXPECT_EQ(r.eula.Body, kTerms["body"]);
  // Enroll stops before the login, so without consent the password is not sent and no file is
  // written.
  EXPECT_TRUE(logins(b).empty());
  EXPECT_FALSE(LoadEnrollment(state));

  r = Enroll(args(b, state, true));
  ASSERT_TRUE(r.ok()) << r.err.msg;
  auto sent = logins(b);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["eulaVersion"], "3");
  EXPECT_EQ(sent[0]["eulaHash"], "sha256:abc");

  // Terms with an empty version, or a terms answer that is not 200, ask for nothing.
  for (Json cfg : {Json{{"eula", Json{{"version", ""}, {"body", "x"}}}}, Json{{"eula", kTerms}, {"eula_status", 503}},
                   Json{{"eula", kTerms}, {"eula_status", 200}, {"eula_body", "not json"}}}) {
    // Settings carry over between rounds, which is why the third one sets eula_status back to 200:
    // otherwise the 503 would hide the unreadable body.
    b.config(cfg);
    auto r2 = Enroll(args(b, makeTempDir(), false));
    EXPECT_TRUE(r2.ok()) << cfg << ": " << r2.err.msg;
    EXPECT_FALSE(logins(b).back().contains("eulaVersion")) << cfg;
  }
}

TEST(Enroll, FailuresLeaveAnEarlierEnrolmentAlone) {
  BridgeSim b;
  b.config(Json{{"accounts", Json::array({kAccount})}});
  std::string state = makeTempDir();
  ASSERT_TRUE(Enroll(args(b, state)).ok());
  // Kept as text, so the cases below can show that a failed attempt did not touch the file.
  auto before = readFile(state + "/vendrel.json");
  ASSERT_TRUE(before.ok());

  struct Case {
    const char* name;
    Json cfg;
    std::string password;
    std::string want;
  } cases[] = {
      {"wrong password", Json::object(), "nope", "名前か合言葉が違います"},
      {"server error", Json{{"login_status", 500}, {"login_body", "boom\n"}}, "pw 1", "vendrel が 500 を返しました: boom"},
      {"not JSON", Json{{"login_status", 200}, {"login_body", "<html>"}}, "pw 1", "vendrel の返事を読めませんでした"},
      {"no token", Json{{"login_status", 200}, {"login_body", R"({"ok":true,"handler_id":"h9"})"}}, "pw 1",
       "vendrel の返事を読めませんでした"},
      {"token of another type", Json{{"login_status", 200}, {"login_body", R"({"handler_id":"h9","handler_token":7})"}},
       "pw 1", "vendrel の返事を読めませんでした"},
      {"trailing data", Json{{"login_status", 200}, {"login_body", R"({"handler_id":"h9","handler_token":"t"} x)"}},
       "pw 1", "vendrel の返事を読めませんでした"},
  };
  for (auto& c : cases) {
    // Returns the login to the simulator's own answer, so a case without a canned one, such as the
    // wrong password, can't inherit the answer of the case before it.
    b.config(Json{{"login_status", 0}});
    b.config(c.cfg);
    auto a = args(b, state);
    a.password = c.password;
    auto r = Enroll(a);
    // The messages are compared whole: the body "boom\n" has to appear as "boom", without its line
    // break.
    EXPECT_EQ(r.err.msg, c.want) << c.name;
    auto after = readFile(state + "/vendrel.json");
    EXPECT_EQ(*after, *before) << c.name;
  }

  // "ok" false with a token and an id is still an enrolment.
  b.config(Json{{"login_status", 200}, {"login_body", R"({"ok":false,"handler_id":"h9","handler_token":"t9"})"}});
  auto r = Enroll(args(b, state));
  ASSERT_TRUE(r.ok()) << r.err.msg;
  EXPECT_EQ(r.value.ID, "h9");
  // The answer names no tenant, which leaves the field empty and is not an error.
  EXPECT_EQ(r.value.Tenant, "");

  // Nobody listening: the request's own error, nothing written.
  std::string fresh = makeTempDir() + "/x";
  auto a = args(b, fresh);
  a.bridge = "http://127.0.0.1:1";
  r = Enroll(a);
  EXPECT_FALSE(r.ok());
  // A bridge that can't be reached must not look like one asking for consent.
  EXPECT_FALSE(r.err.is(ErrKind::EulaNeeded));
  // Not even the state directory is made when no credentials came back.
  EXPECT_FALSE(isDir(fresh));
}

// ---- bridge-login and serve, as processes ----

TEST(BridgeLogin, AsksForWhatIsMissingFirst) {
  // A password or address inherited from the environment would change which error appears, so both
  // variables are listed without a value.
  auto r = runProc({binPath("orvik-remote-agent"), "bridge-login"}, {"ORVIK_BRIDGE_PASSWORD", "ORVIK_BRIDGE"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "エラー: --email が要ります\n");
  // Each run supplies one more option, which fixes the order of the checks: email, password, then
  // bridge. Only the first missing one is reported.
  r = runProc({binPath("orvik-remote-agent"), "bridge-login", "--email", "a@b"}, {"ORVIK_BRIDGE_PASSWORD", "ORVIK_BRIDGE"});
  EXPECT_EQ(r.err, "エラー: --password が要ります(ORVIK_BRIDGE_PASSWORD でも指定できます)\n");
  r = runProc({binPath("orvik-remote-agent"), "bridge-login", "--email", "a@b", "--password", "x"},
              {"ORVIK_BRIDGE_PASSWORD", "ORVIK_BRIDGE"});
  EXPECT_EQ(r.err, "エラー: --bridge に vendrel の場所が要ります(例 https://vendrel.example)\n");
}

TEST(BridgeLogin, ShowsTheTermsThenEnrolsWithConsentAndServeUsesIt) {
  BridgeSim b;
  Json acct = kAccount;
  // With an empty tenant name, the success text expected below has no tenant line.
  acct["tenantName"] = "";
  b.config(Json{{"accounts", Json::array({acct})}, {"eula", kTerms}});
  std::string state = makeTempDir() + "/st";
  // Both values have blanks around them, and the password also has one inside, which must survive
  // the trimming.
  std::vector<std::string> env = {"ORVIK_BRIDGE= " + b.sim.url + " ", "ORVIK_BRIDGE_PASSWORD=  pw 1\t"};
  std::vector<std::string> argv = {binPath("orvik-remote-agent"), "bridge-login", "--email", "ai@example.test",
                                   "--state", state};

  // Without consent the terms and the hint go to standard output, the error goes to standard
  // error, and the exit status is 1.
  auto r = runProc(argv, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "── vendrel 利用許諾(版 3)──\n\n第1条 使ってよい。\n第2条 壊さない。\n\n"
                   "同意する場合は --accept-eula を付けてもう一度実行してください。\n");
  EXPECT_EQ(r.err, "エラー: 同意が要ります\n");
  EXPECT_FALSE(existsNotDir(state + "/vendrel.json"));

  argv.push_back("--accept-eula");
  r = runProc(argv, env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto saved = LoadEnrollment(state);
  ASSERT_TRUE(saved);
  EXPECT_EQ(r.out, "名乗り出ました。\n  受け口:   " + saved->Bridge + "\n  ID:       " + saved->ID +
                       "\n  身分証:   " + state + "/vendrel.json\n\nこのあと serve を起動すると、自分から繋ぎに行きます。\n");
  EXPECT_EQ(r.out.find(saved->Token), std::string::npos);
  EXPECT_EQ(r.out.find("pw 1"), std::string::npos);
  auto sent = logins(b);
  // One login over both runs, because the first stopped at the terms.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["password"], "pw 1");  // the environment's value without its blanks
  // Searching backwards from position 0 makes this a prefix test, so the part after the @ may be
  // anything.
  EXPECT_EQ(sent[0]["handlerName"].get<std::string>().rfind("Orvik Remote for Agent@", 0), 0u);

  // serve without --bridge dials what was saved, with the saved id and token, even when
  // --bridge-id and --bridge-token say otherwise.
  Agent a = startAgent({"--bridge-id", "other", "--bridge-token", "other"}, {"ORVIK_BRIDGE_URL"}, state);
  ASSERT_TRUE(a.proc.waitOutLine("vendrel: " + saved->Bridge + "(ID " + saved->ID + ")\n")) << a.proc.out;
  auto hs = b.waitEvents("handshake", 1, [](const Json& e) { return e["status"] == 101; }, seconds(10));
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0]["query"]["handlerId"], saved->ID);
  EXPECT_EQ(hs[0]["query"]["token"], saved->Token);
  // The condition is never true, so this reads for the full 200 ms and the token checks below also
  // cover output written after connecting.
  a.proc.readUntil([](const std::string&) { return false; }, milliseconds(200));
  EXPECT_EQ(a.proc.err.find(saved->Token), std::string::npos);
  EXPECT_EQ(a.proc.out.find(saved->Token), std::string::npos);
}

TEST(BridgeLogin, ServeIgnoresTheFileWhenGivenAnAddressOrWhenItHasNoToken) {
  BridgeSim b;
  // The bridge knows both handlers, so a wrong choice would still connect and show itself as the
  // wrong handlerId.
  b.config(Json{{"handlers", Json::array({Json{{"id", "saved"}, {"token", "saved-tk"}}, Json{{"id", "h1"}, {"token", "tk"}}})}});
  std::string state = makeTempDir();
  ASSERT_FALSE(writeFile(state + "/vendrel.json",
                         dumpIndented(Json{{"bridge", b.wsURL()}, {"id", "saved"}, {"token", "saved-tk"}}) + "\n"));
  {
    // The block ends this agent's lifetime before the file is rewritten and the second one starts.
    Agent a = startAgent({"--bridge", b.wsURL(), "--bridge-id", "h1", "--bridge-token", "tk"}, {}, state);
    ASSERT_TRUE(a.proc.waitOutLine("(ID h1)\n")) << a.proc.out;
    auto hs = b.waitEvents("handshake", 1, [](const Json& e) { return e["status"] == 101; }, seconds(10));
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0]["query"]["handlerId"], "h1");
  }
  ASSERT_FALSE(writeFile(state + "/vendrel.json", dumpIndented(Json{{"bridge", b.wsURL()}, {"id", "saved"}}) + "\n"));
  Agent a = startAgent({}, {"ORVIK_BRIDGE_URL"}, state);
  // Nothing signals that an agent decided not to dial, so the test gives it half a second to do
  // so.
  a.proc.readUntil([](const std::string&) { return false; }, milliseconds(500));
  EXPECT_EQ(a.proc.out.find("vendrel:"), std::string::npos) << a.proc.out;
  // Still the first agent's handshake: the count runs from the simulator's start, so a dial by the
  // second would make it 2.
  EXPECT_EQ(b.events(0, "handshake").size(), 1u);
}
