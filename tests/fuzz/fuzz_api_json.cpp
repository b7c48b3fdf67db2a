// The JSON bodies of the API's endpoint families, each through its real handler and the router
// in front of it. The first byte picks the route; the rest is the body. A live session
// (live_session.h) stands behind the session routes. The caller counts as gone from the start,
// so no wait is sat out.
#include <cstdlib>
#include <string>
#include <string_view>

#include "live_session.h"
#include "run_loop.h"
#include "sandbox.h"
#include "api/registry.h"

using namespace orvik;

namespace {

using fuzz::kSid;

struct Route {
  const char* method;
  const char* target;
};
// Sessions, input and act, wait, perception, templates, computer use.
constexpr Route kRoutes[] = {
    {"POST", "/sessions"},
    {"POST", "/sessions/0123abcd/still"},
    {"POST", "/sessions/0123abcd/monitor"},
    {"POST", "/sessions/0123abcd/quality"},
    {"POST", "/sessions/0123abcd/clipboard"},
    {"POST", "/sessions/0123abcd/input"},
    {"POST", "/sessions/0123abcd/act"},
    {"POST", "/sessions/0123abcd/wait"},
    {"POST", "/sessions/0123abcd/match"},
    {"POST", "/sessions/0123abcd/text"},
    {"POST", "/sessions/0123abcd/find-text"},
    {"POST", "/sessions/0123abcd/elements"},
    {"POST", "/sessions/0123abcd/probe"},
    {"PUT", "/templates/button"},
    {"POST", "/sessions/0123abcd/templates/capture"},
    {"POST", "/sessions/0123abcd/computer"},
};

struct GoneWatch : http::ClientWatch {
  std::shared_ptr<OnceSignal> gone;
  std::shared_ptr<OnceSignal> arm() override {
    if (!gone) {
      gone = std::make_shared<OnceSignal>();
      gone->fire();
    }
    return gone;
  }
};

const http::Router& router() {
  static auto r = fuzz::server().Handler();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)router();
  (void)fuzz::smallFrame();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Route& route = kRoutes[data[0] % std::size(kRoutes)];
  auto& srv = fuzz::server();
  srv.reg->sess[kSid] = viewer::SessionTest::make(kSid, fuzz::smallFrame());

  http::Request req;
  req.method = route.method;
  req.target = route.target;
  req.headers = {{"Host", "127.0.0.1:7900"}, {"Authorization", std::string("Bearer ") + fuzz::kToken},
                 {"Content-Type", "application/json"}};
  req.body = std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  GoneWatch watch;
  req.watch = &watch;
  http::Response res;
  fuzz::runOnLoop(router().serve(req, res));

  // A refusal is a JSON error object; a handler that threw would have become a 500.
  if (res.status >= 500 && res.status != 501 && res.status != 502 && res.status != 503) std::abort();
  if (res.status >= 400) {
    auto j = parseJson(res.body);
    if (!j || !j->is_object() || !j->contains("error")) std::abort();
  }
  srv.reg->sess.clear();
  srv.reg->ended.clear();
  srv.reg->reports.clear();
  return 0;
}
