#pragma once
// The stand-in service and a real `serve` pointed at it, plus the few calls the session tests
// share. Used by the registry and screen integration tests.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/process.h"

namespace orvik::testutil {

inline Json bodyJson(const HttpResult& r) {
  auto j = parseJson(r.body);
  return j ? *j : Json();
}

inline HttpResult simCall(const Sim& sim, const std::string& method, const std::string& target,
                          const std::string& body = "") {
  return httpRequest(sim.addr, method, target, body, {}, std::chrono::milliseconds(20000));
}

// A device of the stand-in service. Few PBKDF2 rounds keep opening sessions fast.
inline Json deviceConfig(const std::string& id, const std::string& name, const std::string& platform, int w, int h,
                         const std::string& passcode) {
  Json d = Json::object();
  d["id"] = id;
  d["name"] = name;
  d["platform"] = platform;
  d["w"] = w;
  d["h"] = h;
  d["passcode"] = passcode;
  d["iters"] = 1000;
  return d;
}

inline void putDevice(const Sim& sim, const Json& cfg) {
  auto r = simCall(sim, "POST", "/_sim/devices", dumpCompact(cfg));
  ASSERT_EQ(r.status, 200) << r.body;
}

inline void setDeviceFaults(const Sim& sim, const std::string& id, const Json& faults) {
  auto r = simCall(sim, "POST", "/_sim/devices/" + id + "/faults", dumpCompact(faults));
  ASSERT_EQ(r.status, 200) << r.body;
}

inline Json openBody(const std::string& device, const std::string& passcode) {
  Json b = Json::object();
  b["device"] = device;
  b["passcode"] = passcode;
  return b;
}

// Opens a session and returns its id ("" with a test failure when it could not be opened).
inline std::string openSession(const Agent& a, const std::string& device, const std::string& passcode) {
  auto r = a.post("/sessions", dumpCompact(openBody(device, passcode)));
  EXPECT_EQ(r.status, 200) << r.body;
  if (r.status != 200) return "";
  return str(bodyJson(r), "sid");
}

// Events a device received from `since` on, waiting up to wait_ms for the first.
inline Json simEvents(const Sim& sim, const std::string& id, uint64_t since, int waitMs = 0) {
  return bodyJson(simCall(sim, "GET",
                          "/_sim/devices/" + id + "/events?since=" + std::to_string(since) +
                              (waitMs > 0 ? "&wait_ms=" + std::to_string(waitMs) : "")));
}
inline uint64_t simEventsNext(const Sim& sim, const std::string& id) {
  return static_cast<uint64_t>(integer(bodyJson(simCall(sim, "GET", "/_sim/devices/" + id)), "events_next"));
}

// The control messages of one type a device received since `since`, waiting up to `limit`
// for at least `want` of them.
inline std::vector<Json> ctrlMessages(const Sim& sim, const std::string& id, uint64_t since, const std::string& type,
                                      size_t want = 1, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::vector<Json> out;
  for (;;) {
    out.clear();
    Json ev = simEvents(sim, id, since);
    if (ev.contains("events"))
      for (auto& e : ev["events"])
        if (str(e, "kind") == "ctrl" && e.contains("msg") && str(e["msg"], "t") == type) out.push_back(e["msg"]);
    if (out.size() >= want || std::chrono::steady_clock::now() >= end) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

// Polls pred every 50 ms until it holds or the time is up.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

inline Agent startAgentFor(const Sim& sim, const std::vector<std::string>& env = {}) {
  return startAgent({"--server", sim.url}, env);
}

}  // namespace orvik::testutil
