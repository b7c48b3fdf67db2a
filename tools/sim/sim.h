#pragma once
// The simulator's shared state: the service options, fault switches, the devices and the
// relay. Loop thread only.
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "sim/http.h"
#include "sim/relay.h"

namespace orvik::sim {

class Device;

// Service-wide fault switches (0 = off).
struct ServiceFaults {
  int refuseViewer = 0;     // HTTP status for the /ws/viewer handshake
  int junkBeforeHello = 0;  // junk messages before "hello"
  int refuseRelay = 0;      // HTTP status for the /ws/relay handshake
  int relayDropAfter = 0;   // close a relay session after this many forwarded messages
  Json toJson() const;
  static Result<ServiceFaults> fromJson(const Json& j);
};

struct Sim {
  std::string orgToken;
  ServiceFaults faults;
  std::map<std::string, std::shared_ptr<Device>> devices;  // by id
  Relay relay;

  // With an organisation token configured, the request must carry "Bearer <token>".
  bool tokenOk(const Request& req) const;
  std::shared_ptr<Device> device(const std::string& id) const;
  // The viewer's signalling asked for device `to` on relay session `sid`.
  void relayRequest(const std::string& to, const std::string& sid);
};

Sim& sim();

// Random lowercase hexadecimal text of n characters.
std::string randomHex(size_t n);

}  // namespace orvik::sim
