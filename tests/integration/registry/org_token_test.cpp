// The organisation token belongs to the configured service: an open that names another service
// reaches that service without it, in the device lookup and in the session's connections.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "integration/registry/agent_sim.h"
#include "unit/viewer/fake_ws.h"

using namespace orvik;
using namespace orvik::testutil;
using namespace std::chrono_literals;

namespace {

// A service that records every request it gets. The lookup says the device is online and
// signalling greets, but the relay is refused: an open ends once all three have been asked.
struct Recorder {
  struct Seen {
    std::string target;
    std::optional<std::string> authorization;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  FakeWsServer srv;  // last: gone (its threads joined) before what they write to

  Recorder() {
    srv.httpAnswer = [this](const WsPeer& req) -> std::string {
      {
        std::lock_guard<std::mutex> lk(mu);
        auto it = req.headers.find("authorization");
        seen.push_back({req.target, it == req.headers.end() ? std::nullopt : std::optional<std::string>(it->second)});
      }
      if (req.target.rfind("/api/v1/devices/", 0) == 0) {
        std::string body = R"({"id":"444000901","name":"Elsewhere","platform":"windows","online":true})";
        return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
      }
      if (req.target.rfind("/ws/relay", 0) == 0) return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      return "";  // signalling: go on with the upgrade
    };
    srv.onConn = [](WsPeer& p) {
      p.sendText(R"({"type":"hello","id":"rec-1"})");
      while (auto m = p.read(10000ms))
        if (m->opcode == 8) break;
    };
  }
  std::vector<Seen> requests() {
    std::lock_guard<std::mutex> lk(mu);
    return seen;
  }
};

}  // namespace

TEST(OrgToken, ReachesOnlyTheConfiguredService) {
  const std::string token = "org-secret-1";
  // The configured service refuses every lookup, signalling and relay request without the token.
  Sim svc = startSim({"--org-token", token});
  putDevice(svc, deviceConfig("444000901", "Token Box", "windows", 160, 120, "1357"));
  Recorder other;
  auto a = startAgent({"--server", svc.url, "--org-token", token});

  // However the configured service is written, it gets the token: the session opens.
  for (std::string server : {std::string(), svc.url, svc.url + "/", svc.url + "//"}) {
    Json b = openBody("444000901", "1357");
    if (!server.empty()) b["server"] = server;
    auto r = a.post("/sessions", dumpCompact(b));
    ASSERT_EQ(r.status, 200) << "server " << server << ": " << r.body;
    EXPECT_EQ(a.del("/sessions/" + str(bodyJson(r), "sid")).status, 200);
  }

  // Another service on the same host: the lookup, signalling and relay reach it, none with the token.
  Json b = openBody("444000901", "1357");
  b["server"] = other.srv.url() + "/";
  auto r = a.post("/sessions", dumpCompact(b));
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(str(bodyJson(r), "error").rfind("relay dial 403 Forbidden: ", 0), 0u) << r.body;
  auto seen = other.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/v1/devices/444000901");
  EXPECT_EQ(seen[1].target, "/ws/viewer");
  EXPECT_EQ(seen[2].target.rfind("/ws/relay?sid=", 0), 0u) << seen[2].target;
  for (auto& s : seen) EXPECT_FALSE(s.authorization) << s.target << ": " << *s.authorization;
}
