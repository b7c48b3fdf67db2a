#include <gtest/gtest.h>

#include "api/server.h"
#include "http/http.h"
#include "http/in_process.h"
#include "support/run_loop.h"

using namespace orvik;
using namespace orvik::api;
using namespace orvik::http;

namespace {

// A router with the real route table of the program, where every handler records that it ran.
struct Fixture {
  Server srv;
  std::shared_ptr<Router> router;
  Fixture() {
    srv.Token = "tok123";
    router = srv.Handler();
  }
  Response call(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                std::optional<std::string> body = std::nullopt) {
    Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    req.body = std::move(body);
    Response res;
    testutil::runOnLoop(router->serve(req, res));
    return res;
  }
};

Request makeReq(std::string body) {
  Request r;
  r.method = "POST";
  r.target = "/x";
  r.body = std::move(body);
  return r;
}

}  // namespace

TEST(Router, AnswersUnknownPathsAndMethodsBeforeTheTokenCheck) {
  Fixture f;
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* allow;
  } cases[] = {
      {"GET", "/nope", 404, ""},
      {"GET", "/sessions/", 404, ""},  // a trailing slash is another path
      {"PATCH", "/sessions", 405, "GET, HEAD, POST"},
      {"POST", "/sessions/abc", 405, "DELETE, GET, HEAD"},
      {"GET", "/sessions/abc/frame/extra", 404, ""},
      {"PUT", "/healthz", 405, "GET, HEAD"},
  };
  for (auto& c : cases) {
    auto res = f.call(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.header("Allow"), c.allow) << c.target;
  }
}

TEST(Router, TokenCheckTable) {
  Fixture f;
  struct Case {
    const char* value;
    bool pass;
  } cases[] = {
      {"Bearer tok123", true},  {"tok123", true},          {"bearer tok123", false}, {"Bearer  tok123", false},
      {"Bearer tok123 ", false}, {"Bearer tok12", false},  {"", false},              {"Bearer Bearer tok123", false},
  };
  for (auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (*c.value) h.emplace_back("Authorization", c.value);
    auto res = f.call("GET", "/sessions", h);
    if (c.pass) {
      EXPECT_NE(res.status, 401) << c.value;
    } else {
      EXPECT_EQ(res.status, 401) << c.value;
      EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(res.body, "{\"error\":\"トークンが違います\"}\n");
    }
  }
  // The root page and the health check need no token; a token in the query is not looked at.
  EXPECT_NE(f.call("GET", "/healthz").status, 401);
  EXPECT_NE(f.call("GET", "/").status, 401);
  EXPECT_EQ(f.call("GET", "/sessions?token=tok123").status, 401);
}

TEST(Router, HeadAnswersGetRoutesAndPathValuesAreDecodedAfterMatching) {
  Server srv;
  srv.Token = "t";
  Router r("t");
  std::string seen;
  r.add("GET", "/a/{name}", [&](Request& req, Response& res) -> task<void> {
    seen = req.pathValue("name");
    writeJSON(res, Json::object());
    co_return;
  }, false);
  for (auto [method, target, value] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/a/x%2Fy", "x/y"}, {"HEAD", "/a/caf%C3%A9", "café"}, {"GET", "/a/%20", " "}}) {
    Request req;
    req.method = method;
    req.target = target;
    Response res;
    testutil::runOnLoop(r.serve(req, res));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(seen, value);
  }
  Request empty;
  empty.method = "GET";
  empty.target = "/a/";
  Response res;
  testutil::runOnLoop(r.serve(empty, res));
  EXPECT_EQ(res.status, 404);  // a path value is never empty
}

TEST(Decode, BodyRules) {
  struct Case {
    std::optional<std::string> body;
    bool ok;
    std::string device;
  } cases[] = {
      {std::nullopt, true, "keep"},
      {"", true, "keep"},
      {"  \n ", true, "keep"},
      {"null", true, "keep"},
      {R"({"device":null})", true, "keep"},
      {R"({"device":"123"} and anything after)", true, "123"},
      {R"({"DEVICE":"9"})", true, "9"},
      {R"({"Device":"a","device":"b"})", true, "b"},
      {R"({"device":5})", false, ""},
      {R"({"device":)", false, ""},
      {R"([1,2])", false, ""},
      {"nonsense", false, ""},
  };
  for (auto& c : cases) {
    Request req = makeReq("");
    req.body = c.body;
    std::string device = "keep";
    auto err = decodeInto(req, [&](Reader& r) { r.text("device", device); });
    EXPECT_EQ(!err, c.ok) << c.body.value_or("<none>") << " -> " << err.msg;
    if (c.ok) EXPECT_EQ(device, c.device);
    else EXPECT_EQ(err.msg.rfind("本文が JSON ではありません: ", 0), 0u) << err.msg;
  }
}

TEST(Decode, OneMebibyteLimit) {
  // A first value that ends within the limit is accepted even when more follows.
  std::string small = R"({"device":"x"})" + std::string(2 << 20, ' ');
  std::string device;
  EXPECT_FALSE(decodeInto(makeReq(small), [&](Reader& r) { r.text("device", device); }));
  EXPECT_EQ(device, "x");
  // A value that does not end within the limit is refused with the prefix.
  std::string big = R"({"device":")" + std::string(2 << 20, 'a') + "\"}";
  auto err = decodeInto(makeReq(big), [&](Reader& r) { r.text("device", device); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.msg.rfind("本文が JSON ではありません: ", 0), 0u);
}

TEST(Answers, JsonAndErrorFormat) {
  Response res;
  Json m = Json::object();
  m["ok"] = true;
  m["count"] = 2;
  writeJSON(res, sortKeys(m));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"count\":2,\"ok\":true}\n");
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  Response e;
  writeErr(e, 409, ErrCode::DeviceOffline, "x はオフラインです");
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.body, "{\"error\":\"x はオフラインです\"}\n");
}

TEST(Qint, Table) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"12", 12}, {"-3", -3}, {"+3", 3}, {"", 7}, {"1.5", 7}, {" 7", 7}, {"12ab", 7}, {"99999999999999999999", 7}};
  for (auto& c : cases) EXPECT_EQ(qint(c.text, 7), c.want) << c.text;
}

TEST(Router, ConcurrentRequestsDoNotWaitForEachOther) {
  Router r("t");
  Notifier release;
  bool slowDone = false;
  r.add("GET", "/slow", [&](Request&, Response& res) -> task<void> {
    co_await waitAnyOf(deadlineAfter(std::chrono::seconds(5)), &release);
    slowDone = true;
    writeJSON(res, Json::object());
  }, false);
  r.add("GET", "/fast", [&](Request&, Response& res) -> task<void> {
    writeJSON(res, Json::object());
    co_return;
  }, false);
  testutil::runOnLoop([&]() -> task<void> {
    Request slow{"GET", "/slow"};
    Response slowRes;
    spawn([&]() -> task<void> { co_await r.serve(slow, slowRes); });
    co_await sleepFor(std::chrono::milliseconds(5));
    Request fast{"GET", "/fast"};
    Response fastRes;
    co_await r.serve(fast, fastRes);
    EXPECT_EQ(fastRes.status, 200);
    EXPECT_FALSE(slowDone);  // the fast one finished while the slow one still waits
    release.notifyAll();
    co_await sleepFor(std::chrono::milliseconds(5));
    EXPECT_TRUE(slowDone);
  }());
}

// Only names of this machine's loopback interface (and the listener's own address) pass: a
// page whose name an attacker rebinds to 127.0.0.1 sends its own name as Host.
TEST(HostCheck, LoopbackNamesPassOthersDoNot) {
  const std::string own = "127.0.0.1:7900";
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"", true},  // no Host at all: not a browser
      {"localhost", true},
      {"LocalHost:7900", true},
      {"127.0.0.1", true},
      {"127.0.0.1:7900", true},
      {"127.9.8.7:1", true},
      {"[::1]", true},
      {"[::1]:7900", true},
      {"[::ffff:127.0.0.1]:7900", true},
      {"evil.example", false},
      {"evil.example:7900", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"localhost:", false},
      {"localhost:80x", false},
      {"127.1", false},
      {"0.0.0.0:7900", false},
      {"192.168.1.5", false},
      {"[::2]:7900", false},
      {"[::1", false},
      {"::1", false},
      {"[fe80::1%25eth0]", false},
      {"[::ffff:10.0.0.1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, own), c.ok) << c.host;
  EXPECT_TRUE(hostAllowed("[::1]:9", "[::1]:7900"));
}

// The in-process client goes the whole road of a request (routing, the token check with the
// token it was given) and hands the handler a JSON body only when there is one, and its caller's
// signal as the request's "client gone": a handler whose caller has left answers nothing.
TEST(InProcess, CallsCarryTheTokenTheBodyAndTheCallersSignal) {
  Router router("tk");
  router.add(
      "POST", "/echo",
      // NOLINTNEXTLINE(*-reference-coroutine-parameters): a handler, awaited at once by the router
      [](Request& req, Response& res) -> task<void> {
        auto gone = req.clientGone();
        if (gone && gone->fired()) co_return;
        writeJSON(res, Json{{"auth", req.header("Authorization")},
                            {"type", req.header("Content-Type")},
                            {"body", req.body ? Json(*req.body) : Json()},
                            {"watched", gone != nullptr}});
      },
      true);
  auto fired = std::make_shared<OnceSignal>();
  fired->fire();
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> body;
    std::shared_ptr<OnceSignal> gone;
    bool wrote;
    int status;
    Json want;  // the handler's answer; null when it must not run
  } cases[] = {
      {"body, no signal", "tk", R"({"a":1})", nullptr, true, 200,
       Json{{"auth", "Bearer tk"}, {"type", "application/json"}, {"body", R"({"a":1})"}, {"watched", false}}},
      {"no body, a signal", "tk", std::nullopt, std::make_shared<OnceSignal>(), true, 200,
       Json{{"auth", "Bearer tk"}, {"type", "application/json"}, {"body", nullptr}, {"watched", true}}},
      {"wrong token", "other", "{}", nullptr, true, 401, Json()},
      {"caller already gone", "tk", "{}", fired, false, 200, Json()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = testutil::runOnLoop(callInProcess(router, "POST", "/echo", c.token, c.body, c.gone));
    EXPECT_EQ(res.wrote, c.wrote);
    if (!c.wrote) continue;
    EXPECT_EQ(res.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res.header(kErrorCodeHeader), "unauthorized");
      continue;
    }
    auto got = parseJson(res.body);
    ASSERT_TRUE(got) << res.body;
    EXPECT_EQ(*got, c.want);
  }
}
