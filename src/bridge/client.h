#pragma once
// The bridge client: one outbound WebSocket to the vendrel bridge, kept up for the life of the
// process. It announces the agent and its tools, keeps the bridge informed of the status, and
// carries out the bridge's commands (mainly "orvik.http", run through the local API in-process).
//
// Everything here runs on the loop: the connection, the status ticker, one task per command
// and the timers that coalesce status events. State touched only on the loop needs no lock;
// the connection's write queue keeps writes whole and in order.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/error.h"
#include "core/json.h"
#include "http/http.h"

namespace orvik::ws {
class Conn;
}

namespace orvik::bridge {

// Durations of the product. Zero fields take the product's value (through a test seam, see
// timingFromSeams); tests may set them directly.
struct Timing {
  Clock::duration retrySecond{};  // how long one second of the reconnection delay really lasts
  Clock::duration statusEvery{};  // the status heartbeat: 60 s
  Clock::duration coalesce{};     // a burst of changes gives one status event after: 400 ms
  Clock::duration handshake{};    // the dial's handshake limit: 20 s
};
// The product's values, each replaceable by ORVIK_SEAM_BRIDGE_<NAME>_MS (RETRY_SECOND,
// STATUS_EVERY, COALESCE, HANDSHAKE).
Timing timingFromSeams();

struct Options {
  std::string URL;
  std::string ID;
  std::string Token;
  std::string Version;
  std::string OS;
  std::string Hostname;
  std::shared_ptr<const http::Router> Handler;
  std::string APIToken;
  std::function<Json()> Status;
  std::function<void(std::function<void()>)> OnChange;
  Timing timing;  // not part of the settings a caller chooses; see Timing
};

// The message texts of a refused handshake.
constexpr const char* kErr401 = "合言葉が通りませんでした。vendrel で払い出し直してください";
constexpr const char* kErr403 = "この端末は止められています(vendrel 側で解除してください)";

// The address actually dialled: the URL with the query parameters "token", "handlerId",
// "handlerType" and "handlerVersion" set (replacing any of the same name), all parameters
// sorted by name and form-encoded. `hostOut` receives host[:port] as written in the URL.
Result<std::string> dialURL(const Options& o, std::string* hostOut = nullptr);

// The reconnection delay after `d`: doubled while below 60 s, then capped at 60 s.
std::chrono::seconds nextDelay(std::chrono::seconds d);

// One message from the bridge that asks for a command: its id, the command's name and the raw
// text of its "params" member (absent when the message has none).
struct Command {
  std::string cmdId;
  std::string name;
  std::optional<std::string> params;
};
// The command a bridge message carries; nullopt for every other message ("welcome", "pong",
// "blocked", ...) and for text that is not a JSON object with string members where expected.
std::optional<Command> parseCommand(std::string_view text);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Commands in flight at once; a burst beyond it queues instead of fanning out without end.
  static constexpr size_t kMaxRunning = 32;

  explicit Client(Options o);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and reconnects for ever (until Stop).
  task<void> Run();
  bool Connected() const { return live_; }
  // Schedules one status event, coalescing bursts. Safe to call from any thread.
  void changed();
  // Ends Run and the connection. The product never stops its client; tests and orderly
  // teardown do.
  void Stop();

  // One connection's life: dial, announce, read commands until the connection fails.
  task<Error> once();
  Json manifest();
  Json status();

 private:
  task<void> send(Json msg);
  // Tasks that may outlive the connection they came from hold the client through `self`.
  task<void> handle(std::shared_ptr<Client> self, std::string cmdId, std::string name,
                    std::optional<std::string> params);
  task<Result<Json>> run(const std::string& name, const std::optional<std::string>& params);
  task<void> ticker(std::shared_ptr<Client> self, std::shared_ptr<OnceSignal> done);
  task<void> fireChanged(std::shared_ptr<Client> self);

  Options opt_;
  std::shared_ptr<ws::Conn> ws_;
  bool live_ = false;
  bool pending_ = false;
  bool stopped_ = false;
  OnceSignal stop_;
  // Commands carried out at once; the others wait their turn in the order they came.
  Semaphore running_{kMaxRunning};
};

// A client, or nullptr when the URL is empty or only white space. Registers the client's
// `changed` with OnChange when one is given.
std::shared_ptr<Client> New(Options o);

}  // namespace orvik::bridge
