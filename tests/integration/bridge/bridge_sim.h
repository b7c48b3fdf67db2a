#pragma once
// The simulator in its bridge role, driven through its loopback test endpoints.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/process.h"

namespace orvik::testutil {

struct BridgeSim {
  Sim sim = startSim();

  Json call(const std::string& method, const std::string& target, const Json& body = Json(),
            std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    auto r = httpRequest(sim.addr, method, target, body.is_null() ? "" : dumpCompact(body), {}, limit);
    auto j = parseJson(r.body);
    if (r.status != 200 || !j) ADD_FAILURE() << method << " " << target << ": " << r.status << " " << r.body;
    return j ? *j : Json();
  }
  Json config(const Json& cfg) { return call("POST", "/_sim/bridge/config", cfg); }
  std::string wsURL() const { return "ws://" + sim.addr + "/bridge/ws"; }

  // Events from `since` on (of one kind), waiting up to `waitMs` for the first.
  std::vector<Json> events(int64_t since = 0, const std::string& kind = "", int waitMs = 0) {
    Json j = call("GET", "/_sim/bridge/events?since=" + std::to_string(since) + "&kind=" + kind +
                             "&wait_ms=" + std::to_string(waitMs));
    std::vector<Json> out;
    if (j.contains("events"))
      for (auto& e : j["events"]) out.push_back(e);
    return out;
  }
  // Waits until at least n events of the kind (and passing `keep`) exist; returns them all.
  template <class P>
  std::vector<Json> waitEvents(const std::string& kind, size_t n, P keep, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::vector<Json> got;
    for (;;) {
      got.clear();
      for (auto& e : events(0, kind))
        if (keep(e)) got.push_back(e);
      if (got.size() >= n || std::chrono::steady_clock::now() >= end) return got;
      events(0, "", 50);  // a short pause that ends early on any new event
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::vector<Json> waitMsgs(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    return waitEvents("msg", n, [](const Json&) { return true; }, limit);
  }
  // Sends a command and waits for its result message.
  Json cmd(const Json& cmd, int waitMs = 10000) {
    Json body = cmd;
    body["wait_ms"] = waitMs;
    Json r = call("POST", "/_sim/bridge/cmd", body, std::chrono::milliseconds(waitMs + 5000));
    return r.contains("result") ? r["result"] : Json();
  }
  Json http(const Json& params, int waitMs = 10000) {
    static int n = 0;
    return cmd(Json{{"cmdId", "h" + std::to_string(++n)}, {"name", "orvik.http"}, {"params", params}}, waitMs);
  }
};

inline bool isStatusEvent(const Json& ev) {
  return ev.contains("msg") && ev["msg"].is_object() && ev["msg"].value("type", "") == "event" &&
         ev["msg"].value("event", "") == "orvik.status";
}

}  // namespace orvik::testutil
