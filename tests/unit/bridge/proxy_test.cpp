// The "orvik.http" proxy through an in-process router: what the handler receives, and what the
// bridge gets back.
#include <gtest/gtest.h>

#include "api/error_codes.h"  // writeErr for a text alone
#include "bridge/proxy.h"
#include "bridge/raw_json.h"
#include "core/text.h"
#include "http/http.h"
#include "support/run_loop.h"

using namespace orvik;
using namespace orvik::bridge;

namespace {

// A router whose handlers record the request they saw and answer what the test asks for.
struct Fixture {
  // Has to equal the token that run() passes, or requests would end in a 401 before any handler
  // sees them.
  http::Router router{"tok-123"};
  // Holds the last request that reached a recording handler, and stays at its defaults if none
  // did.
  http::Request seen;
  int calls = 0;
  std::function<void(http::Response&)> answer = [](http::Response& res) { http::writeJSON(res, Json::object()); };

  // The handlers capture this, so a Fixture has to stay where it was built: a copied or moved one
  // would still write into the old object.
  Fixture() {
    // Four methods times four patterns give 16 routes with the same behaviour, so a test can pick
    // any pair and look only at what arrived.
    for (const char* m : {"GET", "POST", "PUT", "DELETE"})
      for (const char* p : {"/sessions", "/sessions/{sid}/frame", "/templates/{name}", "/echo"})
        router.add(
            m, p,
            // NOLINTNEXTLINE(*-coroutine-parameters,*-lambda-coroutines): awaited at once; the fixture outlives it
            [this](http::Request& req, http::Response& res) -> task<void> {
              // Copied, because the test reads it after the proxy has finished with its own
              // request.
              seen = req;
              ++calls;
              answer(res);
              co_return;
            },
            true);
    // The root route exists and counts its calls. A count of 0 in the refusal test therefore means
    // that the proxy itself turned the path down, not that no route matched.
    router.add(
        "GET", "/",
        // NOLINTNEXTLINE(*-coroutine-parameters,*-lambda-coroutines): awaited at once; the fixture outlives it
        [this](http::Request&, http::Response& res) -> task<void> {
          ++calls;
          res.body = "<html>";
          co_return;
        },
        false);
  }

  // Runs the coroutine to its end, so seen and calls are settled once this returns.
  Result<Json> run(const std::string& params) { return testutil::runOnLoop(proxy(router, "tok-123", params)); }
};

}  // namespace

// Works on bytes, not characters: "é" is two bytes in UTF-8 and becomes %C3%A9. A space becomes
// %20 here, never "+", unlike in the dialled URL. The last case gives its length, since a plain
// literal would end at the NUL byte.
TEST(UrlEscape, EscapesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c", "a%20b%26c"},
      {"+/?#=%", "%2B%2F%3F%23%3D%25"},
      {"é", "%C3%A9"},
      {"画面", "%E7%94%BB%E9%9D%A2"},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (auto& c : cases) EXPECT_EQ(urlEscape(c.in), c.want) << goQuote(c.in);
}

// The result is a slice of the original text without the blanks around the value, so 1.50 stays
// 1.50 and inner spacing survives. A member holding null yields the text "null", which differs
// from the empty optional for a missing member or a text that is not an object. A "body" inside a
// string value is not taken for a key.
TEST(RawMember, KeepsTheBytesOfTheValueAsSent) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"body":{"text":"x"}})", "body", R"({"text":"x"})"},
      {R"({ "body" :  { "b" : 1.50, "a" : [1, 2e3] }  , "x":1})", "body", R"({ "b" : 1.50, "a" : [1, 2e3] })"},
      {R"({"body":"a\"}b"})", "body", R"("a\"}b")"},
      {R"({"body":null})", "body", "null"},
      {R"({"x":{"body":1}})", "body", std::nullopt},    // only top-level members count
      {R"({"Body":1,"BODY":2})", "body", "1"},            // first key equal without regard to case
      {R"({"Body":1,"body":2})", "body", "2"},            // an exact match is preferred
      {R"({"body":1,"body":[3]})", "body", "[3]"},        // a repeated key: the last one, as parsed
      {R"({"b\u006fdy":true})", "body", "true"},          // escaped key text
      {R"({"s":"{\"body\":9}","body":-0.0})", "body", "-0.0"},
      {R"([1,2])", "body", std::nullopt},
      {R"({})", "body", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(rawMember(c.text, c.key), c.want) << c.text;
}

// The method is trimmed and put in upper case, and is GET when missing or null. A path without a
// leading slash gets one. An empty or null query adds no "?" to the target.
TEST(Proxy, BuildsMethodPathAndQuery) {
  struct Case {
    const char* params;
    const char* method;
    const char* target;
  } cases[] = {
      {R"({"path":"sessions"})", "GET", "/sessions"},
      {R"({"path":"/sessions","method":"  post "})", "POST", "/sessions"},
      {R"({"method":"delete","path":"/sessions/ab12cd34/frame"})", "DELETE", "/sessions/ab12cd34/frame"},
      {R"({"path":"/sessions/s1/frame","query":{"v":"a b&c"}})", "GET", "/sessions/s1/frame?v=a%20b%26c"},
      {R"({"PATH":"/echo","Method":"put"})", "PUT", "/echo"},
      {R"({"path":"/echo","query":{}})", "GET", "/echo"},
      {R"({"path":"/echo","query":null,"method":null})", "GET", "/echo"},
  };
  for (auto& c : cases) {
    // A new fixture per case keeps a request recorded earlier from satisfying the checks.
    Fixture f;
    auto r = f.run(c.params);
    ASSERT_TRUE(r.ok()) << c.params << ": " << r.err.msg;
    EXPECT_EQ(f.seen.method, c.method) << c.params;
    EXPECT_EQ(f.seen.target, c.target) << c.params;
    // The content type is sent even when there is no body.
    EXPECT_EQ(f.seen.header("Content-Type"), "application/json") << c.params;
    EXPECT_EQ(f.seen.header("Authorization"), "Bearer tok-123") << c.params;
    // An absent body is told apart from an empty one.
    EXPECT_FALSE(f.seen.body.has_value()) << c.params;
  }
}

// The pairs are looked up one by one instead of comparing the whole query string, so their order
// is left open.
TEST(Proxy, QueryPairsAreAllEscapedAndAllPresent) {
  Fixture f;
  auto r = f.run(R"({"path":"/sessions/s1/frame","query":{"since_seq":"5","timeout_ms":"8000","k y":"ü"}})");
  ASSERT_TRUE(r.ok()) << r.err.msg;
  EXPECT_EQ(f.seen.path(), "/sessions/s1/frame");
  EXPECT_EQ(f.seen.query("since_seq"), "5");
  EXPECT_EQ(f.seen.query("timeout_ms"), "8000");
  EXPECT_EQ(f.seen.query("k y"), "ü");
  // The lookups above see decoded text; this one checks the encoding on the wire, for the key as
  // well as the value.
  EXPECT_NE(f.seen.rawQuery().find("k%20y=%C3%BC"), std::string::npos) << f.seen.rawQuery();
}

// Parsing the body and writing it again would not pass: 1.50 would become 1.5 and the escaped
// slash would lose its backslash. The blanks between the colon and the opening brace are not part
// of the value and do not arrive.
TEST(Proxy, BodyReachesTheHandlerByteForByte) {
  struct Case {
    const char* params;
    const char* body;
  } cases[] = {
      {R"({"method":"POST","path":"/echo","body":{"text":"x"}})", R"({"text":"x"})"},
      // Spacing, member order, number forms, escapes and big integers survive unchanged.
      {R"({"method":"POST","path":"/echo","body": { "z" : 1.50 , "a":"\u00e9\/" , "n":12345678901234567890 } })",
       R"({ "z" : 1.50 , "a":"\u00e9\/" , "n":12345678901234567890 })"},
      {R"({"method":"POST","path":"/echo","body":"plain"})", R"("plain")"},
      {R"({"method":"POST","path":"/echo","body":[1,2]})", "[1,2]"},
  };
  for (auto& c : cases) {
    Fixture f;
    auto r = f.run(c.params);
    ASSERT_TRUE(r.ok()) << r.err.msg;
    // Must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(f.seen.body.has_value()) << c.params;
    EXPECT_EQ(*f.seen.body, c.body);
    EXPECT_EQ(f.seen.header("Content-Type"), "application/json");
  }
}

// Empty params, null and {} all leave the path empty, which counts as "/" and gets the same
// refusal. Members of the wrong type fail while the params are decoded. Blanks around a method are
// trimmed, but one inside it, as in "GE T", makes it invalid. A raw newline or a bad escape such
// as %zz in the path fails when the URL is parsed.
TEST(Proxy, RefusesRootAndBadParamsWithoutCallingTheHandler) {
  struct Case {
    const char* params;
    const char* err;  // prefix of the error text
  } cases[] = {
      {"", "知らない指示です: orvik.http /"},
      {"null", "知らない指示です: orvik.http /"},
      {"{}", "知らない指示です: orvik.http /"},
      {R"({"path":"/"})", "知らない指示です: orvik.http /"},
      {R"({"path":""})", "知らない指示です: orvik.http /"},
      {R"({"path":"/echo","query":{"since_seq":5}})", "json: cannot unmarshal number"},
      {R"({"path":"/echo","query":["a"]})", "json: cannot unmarshal array"},
      {R"({"path":7})", "json: cannot unmarshal number"},
      {R"([1])", "json: cannot unmarshal array"},
      {R"({"path":"/echo","method":"GE T"})", "invalid method"},
      {R"({"path":"/ec\nho"})", "parse"},
      {R"({"path":"/echo%zz"})", "parse"},
  };
  for (auto& c : cases) {
    Fixture f;
    auto r = f.run(c.params);
    ASSERT_FALSE(r.ok()) << c.params;
    // Only the start is fixed; the rest of the text depends on the failing value.
    EXPECT_EQ(r.err.msg.rfind(c.err, 0), 0u) << c.params << " gave " << r.err.msg;
    EXPECT_EQ(f.calls, 0) << c.params;
  }
}

// The content type and the bytes decide which member carries the body. "json" needs a lower-case
// application/json type and a body that parses as a whole, so "{} {}" falls back to "text". A text
// type stays "text" even at 70000 bytes, while the same bytes without a type come back as "base64"
// with "bytes". An empty answer without a type gives an empty "text".
TEST(Proxy, ResultCarriesExactlyOneBodyMember) {
  // The length is spelled out because the data contains NUL bytes, at which a plain literal would
  // be cut to 4 of its 11 bytes.
  std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11);
  std::string big(70000, 'a');
  struct Case {
    const char* name;
    std::function<void(http::Response&)> answer;
    Json want;
  } cases[] = {
      {"json answer",
       [](http::Response& res) {
         http::writeJSON(res, Json{{"sessions", Json::array()}});
       },
       Json{{"status", 200},
            {"content_type", "application/json; charset=utf-8"},
            {"json", Json{{"sessions", Json::array()}}}}},
      {"error answer", [](http::Response& res) { api::writeErr(res, 404, "ない"); },
       Json{{"status", 404}, {"content_type", "application/json; charset=utf-8"}, {"json", Json{{"error", "ない"}}}}},
      {"json type, broken body",
       [](http::Response& res) {
         res.setHeader("Content-Type", "application/json");
         res.body = "{broken";
       },
       Json{{"status", 200}, {"content_type", "application/json"}, {"text", "{broken"}}},
      {"json type, trailing data",
       [](http::Response& res) {
         res.setHeader("Content-Type", "application/json");
         res.body = "{} {}";
       },
       Json{{"status", 200}, {"content_type", "application/json"}, {"text", "{} {}"}}},
      {"content type compared case-sensitively",
       [](http::Response& res) {
         res.setHeader("Content-Type", "Application/JSON");
         res.body = "{}";
       },
       Json{{"status", 200}, {"content_type", "Application/JSON"}, {"text", "{}"}}},
      {"no content, no type", [](http::Response& res) { res.writeHeader(204); }, Json{{"status", 204}, {"text", ""}}},
      {"text type with a long body",
       [big](http::Response& res) {
         res.setHeader("Content-Type", "text/plain");
         res.body = big;
       },
       Json{{"status", 200}, {"content_type", "text/plain"}, {"text", big}}},
      {"untyped long body", [big](http::Response& res) { res.body = big; },
       Json{{"status", 200}, {"base64", b64Encode(big)}, {"bytes", 70000}}},
      {"image bytes",
       [jpeg](http::Response& res) {
         res.setHeader("Content-Type", "image/jpeg");
         // Uses the shared body instead of body, so the proxy has to read an answer from either
         // place. "bytes" is the raw size, 11, not the length of the base64 text.
         res.sharedBody = std::make_shared<const std::string>(jpeg);
       },
       Json{{"status", 200}, {"content_type", "image/jpeg"}, {"base64", b64Encode(jpeg)}, {"bytes", 11}}},
  };
  for (auto& c : cases) {
    Fixture f;
    f.answer = c.answer;
    auto r = f.run(R"({"path":"/echo"})");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.err.msg;
    // Compared as text, so the order of the members counts too.
    EXPECT_EQ(dumpCompact(*r), dumpCompact(c.want)) << c.name;
  }
}

// The handler sets the headers out of order, and the members still come out as seq, width, age,
// stale: the order belongs to the proxy, not to the answer. Names lose their "X-" and are in lower
// case. X-Still-Region is not among those passed on.
TEST(Proxy, FrameHeadersBecomeMembersInTheirOrder) {
  Fixture f;
  f.answer = [](http::Response& res) {
    res.setHeader("X-Frame-Stale", "1");
    res.setHeader("Content-Type", "image/jpeg");
    res.setHeader("X-Frame-Age-Ms", "12");
    res.setHeader("X-Frame-Seq", "7");
    res.setHeader("X-Frame-Width", "1280");
    res.setHeader("X-Frame-Height", "");  // empty values are left out
    res.setHeader("X-Still-Region", "0,0,1,1");
    res.body = std::string("\xff\xd8\xff", 3);
  };
  auto r = testutil::runOnLoop(proxy(f.router, "tok-123", R"({"path":"/sessions/ab/frame"})"));
  ASSERT_TRUE(r.ok()) << r.err.msg;
  std::vector<std::string> keys;
  for (auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "content_type", "base64", "bytes", "frame-seq", "frame-width",
                                             "frame-age-ms", "frame-stale"}));
  // Header values are passed on as strings, so this is "7" and not the number 7.
  EXPECT_EQ((*r)["frame-seq"], "7");
  EXPECT_EQ((*r)["frame-stale"], "1");
}

TEST(Proxy, TheTokenCheckStillApplies) {
  // The proxy always sends the right token; a router with another token answers 401, and
  // that answer is a successful command with "status" 401.
  Fixture f;
  auto r = testutil::runOnLoop(proxy(f.router, "wrong", R"({"path":"/sessions"})"));
  // An error result means that no request could be made; an HTTP failure travels inside a good
  // result as its status.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["status"], 401);
  EXPECT_EQ((*r)["json"]["error"], "トークンが違います");
  // The router rejects the token before it runs the handler.
  EXPECT_EQ(f.calls, 0);
}
