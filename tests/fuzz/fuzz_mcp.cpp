// JSON-RPC messages through the MCP server's real code: the protocol core with the real tools,
// which call the API's router in-process, and POST /mcp on the listener's router. A live
// session (live_session.h) stands behind the tools that take a sid.
//
// The first byte picks the transport.
//  * Standard input and output (low bit clear): the rest is the input stream, cut into
//    messages as the stdio server cuts it (one per line, a CR before the LF dropped, blank
//    lines skipped, a last line without its LF still counted), each handled in a task of its
//    own so that a cancellation reaches a call still running.
//  * HTTP (low bit set): header lines ("Name: value") up to an empty line, then the body.
// The client waits a short while for its answers, then closes its input (stdio) or its
// connection (HTTP): every call still running is told to stop and has to end.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/registry.h"
#include "live_session.h"
#include "mcp/http_route.h"
#include "mcp/protocol.h"
#include "mcp/serialize.h"
#include "mcp/tools.h"
#include "run_loop.h"
#include "sandbox.h"

using namespace orvik;

namespace {

constexpr auto kPatience = 100ms;

// Tools made afresh for every input (they remember each session's last screenshot size), behind
// the one object the HTTP route's core holds on to.
struct FreshTools final : mcp::ToolSet {
  std::unique_ptr<mcp::EngineTools> now;
  const Json& definitions() const override { return mcp::toolDefinitions(); }
  task<mcp::ToolOutcome> call(std::string name, Json args, std::shared_ptr<OnceSignal> cancel) override {
    return now->call(std::move(name), std::move(args), std::move(cancel));
  }
};

struct Setup {
  FreshTools tools;
  std::unique_ptr<mcp::Core> httpCore;
  std::shared_ptr<const http::Router> listener;  // with POST /mcp
};

Setup& setup() {
  static Setup* s = [] {
    auto* st = new Setup;
    auto& srv = fuzz::server();
    st->httpCore = std::make_unique<mcp::Core>(st->tools, mcp::Core::Transport::Http);
    mcp::Core* core = st->httpCore.get();
    srv.ExtraRoutes.push_back([core](http::Router& r) { mcp::addRoute(r, *core); });
    st->listener = srv.Handler();
    return st;
  }();
  return *s;
}

// ORVIK_FUZZ_SHOW=1 prints every answer, to see what an input reaches.
const bool kShow = std::getenv("ORVIK_FUZZ_SHOW") != nullptr;

// Every answer is one JSON-RPC response that survives its own serialisation.
void checkAnswer(const Json& msg) {
  if (kShow) std::fprintf(stderr, "answer: %.400s\n", mcp::serialize(msg).c_str());
  auto back = parseStrict(mcp::serialize(msg));
  if (!back || !back->is_object()) std::abort();
  const Json& j = *back;
  if (j.value("jsonrpc", "") != "2.0" || !j.contains("id")) std::abort();
  if (j.contains("result") == j.contains("error")) std::abort();
  if (j.contains("error")) {
    const Json& e = j["error"];
    if (!e.is_object() || !e.contains("code") || !e["code"].is_number_integer() || !e.contains("message") ||
        !e["message"].is_string())
      std::abort();
  } else if (!j["result"].is_object()) {
    std::abort();
  }
}

struct Stdio {
  mcp::Core core{setup().tools, mcp::Core::Transport::Stdio};
  size_t pending = 0;
  Notifier changed;

  void dispatch(std::string line) {
    ++pending;
    spawn([this, line = std::move(line)]() -> task<void> {
      mcp::Reply r = co_await core.handle(line);
      if (r.message) checkAnswer(*r.message);
      --pending;
      changed.notifyAll();
    });
  }

  task<void> run(std::string_view in) {
    while (!in.empty()) {
      auto nl = in.find('\n');
      std::string line(in.substr(0, nl));
      in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
      if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.pop_back();
      if (line.find_first_not_of(nl == std::string_view::npos ? " \t\r" : " \t") != std::string::npos)
        dispatch(std::move(line));
    }
    auto patience = deadlineAfter(kPatience);
    while (pending > 0 && Clock::now() < patience) co_await waitAnyOf(patience, &changed);
    // The input closes: calls still running are told to stop, and every one of them ends.
    core.cancelAll();
    while (pending > 0) {
      co_await waitAnyOf(Clock::time_point::max(), &changed);
      core.cancelAll();
    }
    if (core.inFlight() != 0) std::abort();
  }
};

struct LaterGone : http::ClientWatch {
  std::shared_ptr<OnceSignal> gone = std::make_shared<OnceSignal>();
  std::shared_ptr<OnceSignal> arm() override { return gone; }
};

task<void> overHttp(std::string_view in) {
  http::Request req;
  req.method = "POST";
  req.target = "/mcp";
  req.headers = {{"Host", "127.0.0.1:7900"}, {"Authorization", std::string("Bearer ") + fuzz::kToken},
                 {"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  for (;;) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (line.empty() || nl == std::string_view::npos) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  req.body = std::string(in);
  LaterGone watch;
  req.watch = &watch;
  http::Response res;
  bool done = false;
  Notifier finished;
  spawn([&]() -> task<void> {
    co_await setup().listener->serve(req, res);
    done = true;
    finished.notifyAll();
  });
  auto patience = deadlineAfter(kPatience);
  while (!done && Clock::now() < patience) co_await waitAnyOf(patience, &finished);
  watch.gone->fire();  // the client hangs up
  while (!done) co_await waitAnyOf(Clock::time_point::max(), &finished);

  if (kShow) std::fprintf(stderr, "status %d wrote %d: %.400s\n", res.status, int(res.wrote), res.body.c_str());
  if (!res.wrote) co_return;  // nobody was left to answer
  if (res.status >= 500) std::abort();
  if (res.status == 202) {
    if (!res.body.empty()) std::abort();
    co_return;
  }
  auto j = parseJson(res.body);
  if (!j || !j->is_object()) std::abort();
  if (res.status == 200 || (res.status >= 400 && res.status != 403 && j->contains("jsonrpc"))) checkAnswer(*j);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)setup();
  (void)fuzz::smallFrame();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto& srv = fuzz::server();
  auto& st = setup();
  st.tools.now = std::make_unique<mcp::EngineTools>(srv);
  srv.reg->sess[fuzz::kSid] = viewer::SessionTest::make(fuzz::kSid, fuzz::smallFrame());

  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    fuzz::runOnLoop(overHttp(in));
  } else {
    Stdio s;
    fuzz::runOnLoop(s.run(in));
  }

  srv.reg->sess.clear();
  srv.reg->ended.clear();
  srv.reg->reports.clear();
  st.tools.now.reset();
  return 0;
}
