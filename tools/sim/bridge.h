#pragma once
// The simulator's bridge role: the vendrel service as the agent sees it (terms, login, the
// handler WebSocket) plus loopback endpoints through which tests configure it, send commands
// and read everything the agent sent. Loop thread only.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "sim/http.h"

namespace orvik::sim {

struct BridgeAccount {
  std::string email, password, name, tenantName;
};

struct BridgeConfig {
  std::optional<Json> eula;          // the terms document served by /client/eula; none: 404
  int eulaStatus = 0;                // when set: /client/eula answers this status with eulaBody
  std::string eulaBody;
  std::vector<BridgeAccount> accounts;
  int loginStatus = 0;               // when set: /client/login answers this status with loginBody
  std::string loginBody;
  std::optional<std::string> loginBridge;  // "bridge" of login answers; none: http://HOST/bridge; "": left out
  int refuse = 0;                    // refuse handler handshakes with this status
  int refuseCount = 0;               // ... this many times (0: every time while set)
  bool anyHandler = false;           // accept any handler id and token
  std::map<std::string, std::string> handlers;  // accepted handler id → token (issued ones join)
};

class Bridge {
 public:
  BridgeConfig cfg;

  // One recorded event; the kinds are listed in README.md.
  void record(const std::string& kind, Json fields);
  Json eventsSince(int64_t since, const std::string& kind) const;
  int64_t nextEvent() const { return static_cast<int64_t>(events_.size()); }
  Notifier& newEvent() { return newEvent_; }

  int64_t addConn(std::shared_ptr<WsConn> c);
  void dropConn(int64_t id);
  // The newest connection that is still open.
  std::pair<int64_t, std::shared_ptr<WsConn>> current() const;
  std::vector<std::pair<int64_t, std::shared_ptr<WsConn>>> conns() const;

 private:
  std::vector<Json> events_;
  Notifier newEvent_;
  std::map<int64_t, std::shared_ptr<WsConn>> conns_;
  int64_t nextConn_ = 1;
};

Bridge& bridge();

}  // namespace orvik::sim
