// The API description built into the program against the program itself: the router's routes,
// their token guard and path values, and the error names.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "api/error_codes.h"
#include "api/openapi.h"
#include "api/server.h"
#include "core/json.h"
#include "http/http.h"
#include "mcp/http_route.h"
#include "mcp/protocol.h"
#include "mcp/tools.h"

using namespace orvik;
using namespace orvik::api;
using namespace orvik::http;

namespace {

// A path item can also hold keys that are not methods, such as "parameters", so the tests go
// through this list and not through the item's own keys. The names are lower case, as the document
// writes them.
const char* const kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The {names} of a path pattern.
std::set<std::string> patternValues(const std::string& pattern) {
  // For "/a/{x}" the brace opens at 3 and closes at 5, so one character from position 4 is taken:
  // "x". Each "{" needs its "}", otherwise the rest of the pattern would count as the name.
  std::set<std::string> out;
  for (size_t open = pattern.find('{'); open != std::string::npos; open = pattern.find('{', open + 1))
    out.insert(pattern.substr(open + 1, pattern.find('}', open) - open - 1));
  return out;
}

// Each test gets a fresh fixture, with the document parsed again and the route table built again,
// so a test cannot disturb the next one.
class OpenAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    doc = Json::parse(openAPIDocument());
    srv.Token = "t";
    // The routes the program serves: the API's own plus the MCP endpoint it adds.
    tools = std::make_unique<mcp::EngineTools>(srv);
    core = std::make_unique<mcp::Core>(*tools, mcp::Core::Transport::Http);
    // The extra route has to be registered before Handler() is called, since the table read from
    // that router must include it. The callback holds a plain pointer, so it may only run while
    // the fixture's core lives.
    srv.ExtraRoutes.push_back([c = core.get()](Router& r) { mcp::addRoute(r, *c); });
    routes = srv.Handler()->routes();
  }
  // Follows a local "$ref" ("#/components/...") to what it names.
  const Json& deref(const Json& j) const {
    // A value without "$ref" comes back as itself, so callers can pass inline and shared
    // definitions alike. The result is a reference into the argument or the document, not a copy.
    if (!j.is_object() || !j.contains("$ref")) return j;
    std::string ref = j["$ref"].get<std::string>();
    EXPECT_EQ(ref.rfind("#/", 0), 0u) << ref;
    // Dropping the "#" leaves a JSON pointer, "/components/...". The recursion follows a reference
    // that names another reference; a circle of them would never end.
    return deref(doc.at(Json::json_pointer(ref.substr(1))));
  }
  // Members are destroyed in reverse order: core goes before the tools it was built on, and those
  // before the server.
  Server srv;
  std::unique_ptr<mcp::EngineTools> tools;
  std::unique_ptr<mcp::Core> core;
  Json doc;
  std::vector<RouteInfo> routes;
};

TEST_F(OpenAPI, TheBuiltInDocumentIsTheOneInDocs) {
  std::ifstream in(std::string(ORVIK_SOURCE_DIR) + "/docs/openapi.json", std::ios::binary);
  ASSERT_TRUE(in) << "docs/openapi.json";
  std::stringstream file;
  file << in.rdbuf();
  // Not EXPECT_EQ: a mismatch would print both documents whole.
  EXPECT_TRUE(openAPIDocument() == file.str()) << "the program was built from another docs/openapi.json";
  EXPECT_EQ(doc["openapi"], "3.1.0");
}

TEST_F(OpenAPI, RoutesAndDocumentAgreeBothWays) {
  std::set<std::pair<std::string, std::string>> routed;
  for (const auto& r : routes) {
    routed.insert({lower(r.method), r.pattern});
    SCOPED_TRACE(r.method + " " + r.pattern);
    // Ending the test here matters, because the lookups below rely on the path being present.
    ASSERT_TRUE(doc["paths"].contains(r.pattern)) << "path missing from the document";
    const Json& item = doc["paths"][r.pattern];
    ASSERT_TRUE(item.contains(lower(r.method))) << "method missing from the document";
    const Json& op = item[lower(r.method)];
    // The operation's own security, else the document's.
    Json security = op.contains("security") ? op["security"] : doc.value("security", Json::array());
    // The entries are alternatives, and one that names bearer is enough. An operation with an
    // empty list overrides the document's default and counts as open.
    bool bearer = false;
    for (const auto& req : security) bearer = bearer || req.contains("bearer");
    EXPECT_EQ(bearer, r.guarded) << (r.guarded ? "guarded, but no bearer security" : "not guarded, but bearer security");
    if (r.guarded) {
      EXPECT_TRUE(op["responses"].contains("401")) << "guarded without a 401 answer";
    }
    // Path values: exactly the pattern's, declared on the path or the operation.
    std::set<std::string> declared;
    // Parameters shared by all methods of a path stand on the item, the others on the operation.
    // Query and header parameters are left out, and references are resolved before "in" is read.
    for (const Json* list : {&item, &op})
      for (const auto& p : list->value("parameters", Json::array()))
        if (deref(p)["in"] == "path") declared.insert(deref(p)["name"].get<std::string>());
    EXPECT_EQ(declared, patternValues(r.pattern));
  }
  // The loop above only proves that routes are described; this one finds descriptions that have no
  // route.
  for (const auto& [path, item] : doc["paths"].items())
    for (const char* m : kMethods)
      if (item.contains(m)) {
        EXPECT_TRUE(routed.count({m, path})) << m << " " << path << " is described but not routed";
      }
}

TEST_F(OpenAPI, ErrorNamesAreTheProgramsBothWays) {
  const Json& schema = doc["components"]["schemas"]["ErrorCode"];
  std::set<std::string> described, program;
  for (const auto& n : schema["enum"]) described.insert(n.get<std::string>());
  for (const auto& e : errorCodes()) {
    program.insert(e.code);
    SCOPED_TRACE(e.code);
    ASSERT_TRUE(schema["x-error-codes"].contains(e.code)) << "no meaning in the document";
    EXPECT_EQ(schema["x-error-codes"][e.code]["status"], e.status);
    EXPECT_EQ(schema["x-error-codes"][e.code]["meaning"], e.meaning);
    EXPECT_EQ(schema["x-error-codes"][e.code]["sentence"], e.sentence);
  }
  EXPECT_EQ(described, program);
  // Each program name was found above, so equal sizes mean that the table holds no further names.
  EXPECT_EQ(schema["x-error-codes"].size(), program.size());
}

TEST_F(OpenAPI, EveryErrorAnswerNamesItsConditions) {
  std::set<std::string> program;
  for (const auto& e : errorCodes()) program.insert(e.code);
  // Every documented answer of 400 and above carries X-Error-Code with names the program has.
  auto checkResponse = [&](const std::string& where, const std::string& status, const Json& ref) {
    // This compares text: "204" is skipped and "404" is checked. A "default" answer is checked
    // too, since letters sort after digits.
    if (status < "400") return;
    SCOPED_TRACE(where + " " + status);
    const Json& resp = deref(ref);
    // A failed ASSERT leaves only this lambda, so the remaining answers are still checked.
    ASSERT_TRUE(resp.contains("headers") && resp["headers"].contains(kErrorCodeHeader)) << "no X-Error-Code";
    const Json& h = deref(resp["headers"][kErrorCodeHeader]);
    EXPECT_EQ(h.value("required", false), true);
    ASSERT_TRUE(h["schema"].contains("enum")) << "no list of names";
    EXPECT_FALSE(h["schema"]["enum"].empty());
    for (const auto& n : h["schema"]["enum"]) EXPECT_TRUE(program.count(n.get<std::string>())) << n;
  };
  for (const auto& [path, item] : doc["paths"].items())
    for (const char* m : kMethods)
      if (item.contains(m))
        for (const auto& [status, resp] : item[m]["responses"].items()) checkResponse(std::string(m) + " " + path, status, resp);
  // Shared answers are keyed by name and have no status, so "4xx", which sorts after "400", is
  // passed to get each one checked. A shared success answer would therefore need the header as
  // well.
  for (const auto& [name, resp] : doc["components"]["responses"].items()) checkResponse(name, "4xx", resp);
}

}  // namespace
