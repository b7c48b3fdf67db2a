#pragma once
// The short-lived signalling connection to the service: greeted with "hello", used to send one
// relay request, then drained until the session's establishment ends and closes it.
#include <memory>
#include <string>

#include "core/async.h"
#include "core/error.h"
#include "core/json.h"
#include "core/ws_client.h"

namespace orvik::viewer {

class SignalConn : public std::enable_shared_from_this<SignalConn> {
 public:
  // Dials wsURL(server) + "/ws/viewer" and waits up to 15 s for the service's "hello",
  // skipping anything else. Then a background task drains the connection.
  static task<Result<std::shared_ptr<SignalConn>>> dial(std::string server, std::string org);
  // Encodes v and writes it as one text message (10 s write limit).
  task<Error> send(const Json& v);
  // Closes the network connection at once (no close handshake); the drain task then ends.
  void close();
  // The id the service gave this connection in its "hello".
  const std::string& id() const { return id_; }

 private:
  task<void> drain();
  std::shared_ptr<ws::Conn> ws_;
  std::string id_;
};

// Signalling and relay handshakes must finish within this.
inline constexpr std::chrono::seconds kDialLimit{15};

}  // namespace orvik::viewer
