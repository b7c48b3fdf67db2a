// The bridge client in this process against the simulator's bridge over a real WebSocket:
// what it announces, how it answers commands, how it coalesces status events.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <set>
#include <thread>

#include "bridge/client.h"
#include "http/http.h"
#include "integration/bridge/bridge_sim.h"

using namespace orvik;
using namespace orvik::bridge;
using namespace std::chrono;
using testutil::BridgeSim;

namespace {

// The loop runs on its own thread so the test can block on HTTP calls to the simulator.
struct LoopThread {
  asio::executor_work_guard<asio::io_context::executor_type> work{loop().get_executor()};
  std::thread th;
  LoopThread() {
    loop().restart();
    th = std::thread([] { loop().run(); });
  }
  ~LoopThread() {
    work.reset();
    loop().stop();
    th.join();
    loop().restart();
  }
};

struct ClientFixture {
  BridgeSim b;
  LoopThread lt;
  std::shared_ptr<http::Router> router = std::make_shared<http::Router>("api-tok");
  std::function<void()> onChange;
  std::atomic<int> statusCalls{0};
  std::shared_ptr<Client> client;
  std::atomic<bool> runEnded{false};

  ClientFixture() {
    b.config(Json{{"handlers", Json::array({Json{{"id", "h1"}, {"token", "tk"}}})}});
    router->add(
        "GET", "/fast",
        // NOLINTNEXTLINE(*-reference-coroutine-parameters): a handler, awaited at once by the router
        [](http::Request& req, http::Response& res) -> task<void> {
          http::writeJSON(res, Json{{"auth", req.header("Authorization")}, {"body", req.body.value_or("-")}});
          co_return;
        },
        true);
    router->add(
        "POST", "/fast",
        // NOLINTNEXTLINE(*-reference-coroutine-parameters): a handler, awaited at once by the router
        [](http::Request& req, http::Response& res) -> task<void> {
          res.setHeader("Content-Type", "text/plain");
          res.body = req.body.value_or("-");
          co_return;
        },
        true);
    router->add(
        "GET", "/slow",
        // NOLINTNEXTLINE(*-reference-coroutine-parameters): a handler, awaited at once by the router
        [](http::Request&, http::Response& res) -> task<void> {
          co_await sleepFor(milliseconds(600));
          http::writeJSON(res, Json{{"slow", true}});
        },
        true);
  }
  ~ClientFixture() {
    if (!client) return;
    auto c = client;
    asio::post(loop(), [c] { c->Stop(); });
    for (int i = 0; i < 500 && !runEnded; ++i) std::this_thread::sleep_for(milliseconds(10));
  }

  Options options(const std::string& query = "") {
    Options o;
    o.URL = b.wsURL() + query;
    o.ID = "h1";
    o.Token = "tk";
    o.Version = "0.3.19";
    o.OS = "linux";
    o.Hostname = "host-a";
    o.Handler = router;
    o.APIToken = "api-tok";
    o.Status = [this] {
      ++statusCalls;
      return Json{{"ok", true}, {"sessions", 0}, {"version", "0.3.19"}};
    };
    o.OnChange = [this](std::function<void()> cb) { onChange = std::move(cb); };
    o.timing.retrySecond = milliseconds(50);
    o.timing.statusEvery = hours(1);
    return o;
  }
  void start(Options o) {
    client = New(std::move(o));
    ASSERT_NE(client, nullptr);
    auto c = client;
    asio::post(loop(), [this, c] {
      spawn([this, c]() -> task<void> {
        co_await c->Run();
        runEnded = true;
      });
    });
  }
};

// Commands that hold until the test opens the gate, counting how many hold at once.
struct Gate {
  std::atomic<int> holding{0}, most{0};
  std::atomic<bool> open{false};
  std::mutex mu;
  std::vector<int> started;  // the commands' numbers, in the order they began
  size_t startedCount() {
    std::lock_guard<std::mutex> lk(mu);
    return started.size();
  }
};
Gate& gate() {
  static Gate g;
  return g;
}

int64_t nowNs() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

}  // namespace

TEST(BridgeClient, AnnouncesItselfThenTheStatusOnEveryConnection) {
  ClientFixture f;
  f.start(f.options("?x=1&token=old"));
  auto msgs = f.b.waitMsgs(2);
  ASSERT_GE(msgs.size(), 2u);
  Json manifest = msgs[0]["msg"];
  EXPECT_EQ(dumpCompact(manifest),
            dumpCompact(Json{{"type", "handler-manifest"},
                             {"handlerType", "orvik-agent"},
                             {"handlerVersion", "0.3.19"},
                             {"os", "linux"},
                             {"hostname", "host-a"},
                             {"tools", Json::array({"orvik.http"})},
                             {"capabilities", Json{{"ok", true}, {"sessions", 0}, {"version", "0.3.19"}}}}));
  EXPECT_TRUE(msgs[0]["text"].get<bool>());
  EXPECT_TRUE(testutil::isStatusEvent(msgs[1]));
  EXPECT_EQ(msgs[1]["msg"]["payload"], manifest["capabilities"]);

  // The dialled query: sorted by name, our parameters replacing any of the same name.
  auto hs = f.b.events(0, "handshake");
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0]["status"], 101);
  EXPECT_EQ(hs[0]["query_order"], Json::array({"handlerId", "handlerType", "handlerVersion", "token", "x"}));
  EXPECT_EQ(hs[0]["query"]["token"], "tk");
  EXPECT_EQ(hs[0]["query"]["x"], "1");

  // A dropped connection is dialled again and announced again, manifest first.
  f.b.call("POST", "/_sim/bridge/drop", Json{{"abrupt", true}});
  msgs = f.b.waitMsgs(4);
  ASSERT_GE(msgs.size(), 4u);
  EXPECT_NE(msgs[2]["conn"], msgs[0]["conn"]);
  EXPECT_EQ(msgs[2]["msg"]["type"], "handler-manifest");
  EXPECT_TRUE(testutil::isStatusEvent(msgs[3]));
}

TEST(BridgeClient, AnswersCommands) {
  ClientFixture f;
  f.start(f.options());
  ASSERT_GE(f.b.waitMsgs(2).size(), 2u);
  Json payload = f.b.events(0, "msg")[1]["msg"]["payload"];

  struct Case {
    const char* name;
    Json cmd;
    Json want;
  } cases[] = {
      {"status", Json{{"cmdId", "c1"}, {"name", "orvik.status"}},
       Json{{"type", "result"}, {"cmdId", "c1"}, {"ok", true}, {"data", payload}}},
      {"unknown", Json{{"cmdId", "c2"}, {"name", "orvik.other"}, {"params", Json{{"path", "/x"}}}},
       Json{{"type", "result"}, {"cmdId", "c2"}, {"ok", false}, {"error", "知らない指示です: orvik.other"}}},
      {"http", Json{{"cmdId", "c3"}, {"name", "orvik.http"}, {"params", Json{{"path", "fast"}}}},
       Json{{"type", "result"},
            {"cmdId", "c3"},
            {"ok", true},
            {"data", Json{{"status", 200},
                          {"content_type", "application/json; charset=utf-8"},
                          {"json", Json{{"auth", "Bearer api-tok"}, {"body", "-"}}}}}}},
      {"http root", Json{{"cmdId", "c4"}, {"name", "orvik.http"}, {"params", Json{{"path", "/"}}}},
       Json{{"type", "result"}, {"cmdId", "c4"}, {"ok", false}, {"error", "知らない指示です: orvik.http /"}}},
      {"http without params", Json{{"cmdId", "c5"}, {"name", "orvik.http"}},
       Json{{"type", "result"}, {"cmdId", "c5"}, {"ok", false}, {"error", "知らない指示です: orvik.http /"}}},
  };
  for (auto& c : cases) {
    Json got = f.b.cmd(c.cmd);
    EXPECT_EQ(dumpCompact(got), dumpCompact(c.want)) << c.name;
  }

  // A command without an id is answered with an empty id.
  int64_t since = f.b.events().size();
  f.b.call("POST", "/_sim/bridge/send", Json{{"msg", Json{{"type", "cmd"}, {"name", "orvik.status"}}}});
  auto ans = f.b.waitEvents("msg", 1, [&](const Json& e) { return e["n"].get<int64_t>() >= since; }, seconds(10));
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(ans[0]["msg"]["cmdId"], "");
  EXPECT_EQ(ans[0]["msg"]["ok"], true);
}

TEST(BridgeClient, SendsTheBodyBytesAsTheyCameOverTheWire) {
  ClientFixture f;
  f.start(f.options());
  ASSERT_GE(f.b.waitMsgs(2).size(), 2u);
  int64_t since = f.b.events().size();
  // Sent as raw text so the spacing and number forms are exactly these bytes.
  std::string raw = R"({"type":"cmd","cmdId":"raw1","name":"orvik.http","params":{"method":" post","path":"/fast","body": {"b" : 1.50,"a":"\u00e9"} }})";
  f.b.call("POST", "/_sim/bridge/send", Json{{"raw", raw}});
  auto ans = f.b.waitEvents("msg", 1, [&](const Json& e) { return e["n"].get<int64_t>() >= since; }, seconds(10));
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(ans[0]["msg"]["data"]["text"], R"({"b" : 1.50,"a":"\u00e9"})");
  EXPECT_EQ(ans[0]["msg"]["data"]["content_type"], "text/plain");
}

TEST(BridgeClient, CommandsRunConcurrentlyAndAnswerInFinishingOrder) {
  ClientFixture f;
  f.start(f.options());
  ASSERT_GE(f.b.waitMsgs(2).size(), 2u);
  int64_t since = f.b.events().size();
  f.b.call("POST", "/_sim/bridge/cmd", Json{{"cmdId", "slow"}, {"name", "orvik.http"}, {"params", Json{{"path", "/slow"}}}});
  f.b.call("POST", "/_sim/bridge/cmd", Json{{"cmdId", "fast"}, {"name", "orvik.http"}, {"params", Json{{"path", "/fast"}}}});
  auto results = f.b.waitEvents("msg", 2, [&](const Json& e) { return e["n"].get<int64_t>() >= since; }, seconds(10));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["msg"]["cmdId"], "fast");
  EXPECT_EQ(results[1]["msg"]["cmdId"], "slow");
  EXPECT_EQ(results[1]["msg"]["data"]["json"]["slow"], true);
}

TEST(BridgeClient, IgnoresOtherMessagesAndStaysConnected) {
  ClientFixture f;
  f.start(f.options());
  ASSERT_GE(f.b.waitMsgs(2).size(), 2u);
  for (const char* raw : {"not json", "[1,2]", "null", R"({"type":"blocked"})", R"({"type":"welcome"})",
                          R"({"type":"update-available","version":"9"})", R"({"type":"cmd","name":5,"cmdId":"bad"})",
                          R"({"type":"pong"})"})
    f.b.call("POST", "/_sim/bridge/send", Json{{"raw", raw}});
  Json r = f.b.cmd(Json{{"cmdId", "after"}, {"name", "orvik.status"}});
  EXPECT_EQ(r["ok"], true);
  auto msgs = f.b.events(0, "msg");
  for (auto& m : msgs) EXPECT_NE(m["msg"].value("cmdId", ""), "bad");
  EXPECT_EQ(f.b.events(0, "handshake").size(), 1u);
  EXPECT_TRUE(f.b.events(0, "closed").empty());
}

TEST(BridgeClient, CoalescesABurstOfChangesIntoOneStatusEvent) {
  ClientFixture f;
  f.start(f.options());
  ASSERT_GE(f.b.waitMsgs(2).size(), 2u);
  ASSERT_TRUE(f.onChange);
  int64_t since = f.b.events().size();
  int64_t t0 = nowNs();
  for (int i = 0; i < 3; ++i) {
    f.onChange();
    std::this_thread::sleep_for(milliseconds(40));
  }
  std::this_thread::sleep_for(milliseconds(1200));
  auto after = [&](const Json& e) { return e["n"].get<int64_t>() >= since && testutil::isStatusEvent(e); };
  auto evs = f.b.waitEvents("msg", 1, after, seconds(1));
  ASSERT_EQ(evs.size(), 1u);
  double ms = (evs[0]["at_ns"].get<int64_t>() - t0) / 1e6;
  EXPECT_GE(ms, 380);
  EXPECT_LT(ms, 1000);

  // Once that event went out, the next change schedules the next one.
  since = f.b.events().size();
  f.onChange();
  evs = f.b.waitEvents("msg", 1, after, seconds(5));
  EXPECT_EQ(evs.size(), 1u);
}

TEST(BridgeClient, SendsTheStatusEveryIntervalWhileConnected) {
  ClientFixture f;
  auto o = f.options();
  o.timing.statusEvery = milliseconds(150);
  f.start(std::move(o));
  auto evs = f.b.waitEvents("msg", 5, testutil::isStatusEvent, seconds(10));
  ASSERT_GE(evs.size(), 5u);
  // Times are taken where the bridge receives, so one late delivery on a loaded machine
  // shortens the gap after it; the span of four intervals still shows the pace (a client
  // that sent twice per interval, or on a shorter one, stays far below it).
  double span = (evs[4]["at_ns"].get<int64_t>() - evs[0]["at_ns"].get<int64_t>()) / 1e6;
  EXPECT_GE(span, 4 * 150 - 100);
  for (size_t i = 1; i < 5; ++i) EXPECT_GT(evs[i]["at_ns"].get<int64_t>(), evs[i - 1]["at_ns"].get<int64_t>()) << i;
}

TEST(BridgeClient, ChangesWhileDisconnectedAreDropped) {
  ClientFixture f;
  f.b.config(Json{{"refuse", 403}});
  auto o = f.options();
  o.timing.retrySecond = milliseconds(100);
  f.start(std::move(o));
  ASSERT_EQ(f.b.waitEvents("handshake", 1, [](const Json&) { return true; }, seconds(10)).size(), 1u);
  f.onChange();
  std::this_thread::sleep_for(milliseconds(600));
  f.b.config(Json{{"refuse", 0}});
  // The first messages after connecting are the manifest and one status event: nothing queued.
  auto msgs = f.b.waitMsgs(2);
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["msg"]["type"], "handler-manifest");
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_EQ(f.b.events(0, "msg").size(), 2u);
}

// A bridge message nested beyond the JSON depth limit is ignored like any message that is not
// a JSON object; one just within the limit is still carried out; the client survives both.
TEST(BridgeClient, DeeplyNestedMessagesAreIgnoredNotFatal) {
  ClientFixture f;
  f.start(f.options());
  ASSERT_GE(f.b.waitMsgs(2).size(), 2u);
  // The message object and "params" are two levels; the rest are arrays inside "params".
  auto cmdWithDepth = [](const std::string& id, int depth) {
    int arrays = depth - 2;
    return R"({"type":"cmd","cmdId":")" + id + R"(","name":"orvik.http","params":{"path":"/fast","x":)" +
           std::string(arrays, '[') + std::string(arrays, ']') + "}}";
  };
  struct Case {
    std::string id;
    int depth;
    bool answered;
  } cases[] = {{"at-limit", 64, true}, {"over-limit", 65, false}, {"far-over", 100000, false}};
  for (const auto& c : cases) {
    int64_t since = f.b.events().size();
    f.b.call("POST", "/_sim/bridge/send", Json{{"raw", cmdWithDepth(c.id, c.depth)}});
    // A plain command after it shows the connection still works and gives the wait its end.
    f.b.call("POST", "/_sim/bridge/send", Json{{"msg", Json{{"type", "cmd"}, {"cmdId", "after-" + c.id}, {"name", "orvik.status"}}}});
    auto after = f.b.waitEvents("msg", 1, [&](const Json& e) {
      return e["n"].get<int64_t>() >= since && e["msg"].value("cmdId", "") == "after-" + c.id;
    }, seconds(10));
    ASSERT_EQ(after.size(), 1u) << c.id;
    auto deep = f.b.waitEvents("msg", 1, [&](const Json& e) {
      return e["n"].get<int64_t>() >= since && e["msg"].value("cmdId", "") == c.id;
    }, milliseconds(c.answered ? 10000 : 300));
    EXPECT_EQ(deep.size(), c.answered ? 1u : 0u) << c.id;
  }
}

TEST(BridgeClient, AtMost32CommandsRunAtOnceTheRestWaitTheirTurn) {
  ClientFixture f;
  f.router->add(
      "GET", "/held",
      // NOLINTNEXTLINE(*-reference-coroutine-parameters): a handler, awaited at once by the router
      [](http::Request& req, http::Response& res) -> task<void> {
        Gate& g = gate();
        int now = ++g.holding;
        for (int m = g.most; now > m && !g.most.compare_exchange_weak(m, now);) {
        }
        {
          std::lock_guard<std::mutex> lk(g.mu);
          g.started.push_back(std::stoi(req.query("n")));
        }
        for (int i = 0; i < 2000 && !g.open; ++i) co_await sleepFor(milliseconds(5));
        --g.holding;
        http::writeJSON(res, Json{{"n", req.query("n")}});
      },
      true);
  f.start(f.options());
  ASSERT_GE(f.b.waitMsgs(2).size(), 2u);
  int64_t since = f.b.events().size();
  constexpr int kSent = 40;
  for (int i = 0; i < kSent; ++i)
    f.b.call("POST", "/_sim/bridge/cmd",
             Json{{"cmdId", "c" + std::to_string(i)},
                  {"name", "orvik.http"},
                  {"params", Json{{"path", "/held"}, {"query", Json{{"n", std::to_string(i)}}}}}});
  // 32 run; the other 8 wait (neither refused nor answered) while those hold.
  for (int i = 0; i < 1000 && gate().startedCount() < 32; ++i) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(gate().startedCount(), 32u);
  EXPECT_EQ(gate().holding, 32);
  auto isResult = [&](const Json& e) { return e["n"].get<int64_t>() >= since && e["msg"].value("type", "") == "result"; };
  EXPECT_TRUE(f.b.waitEvents("msg", 1, isResult, milliseconds(0)).empty());

  gate().open = true;
  auto results = f.b.waitEvents("msg", kSent, isResult, seconds(20));
  ASSERT_EQ(results.size(), size_t(kSent));
  std::set<std::string> ids;
  for (auto& r : results) {
    EXPECT_EQ(r["msg"]["ok"], true) << dumpCompact(r["msg"]);
    ids.insert(r["msg"].value("cmdId", ""));
  }
  EXPECT_EQ(ids.size(), size_t(kSent));
  EXPECT_EQ(gate().most, 32);
  std::vector<int> inOrder(kSent);
  for (int i = 0; i < kSent; ++i) inOrder[i] = i;
  std::lock_guard<std::mutex> lk(gate().mu);
  EXPECT_EQ(gate().started, inOrder);  // the waiting ones began in the order they came
}
