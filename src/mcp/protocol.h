#pragma once
// The Model Context Protocol as this program speaks it, without a transport: one JSON-RPC
// message in, at most one message out.
//
// Revisions. The handshake revisions 2025-06-18 and 2025-11-25 ("initialize", then requests)
// and the stateless revision 2026-07-28, where every request names its revision and the
// client's capabilities in params._meta and there is no handshake. A request is served in the
// stateless way when its _meta names a revision that is not a handshake one, when its method
// exists only there (server/discover), or when over HTTP its MCP-Protocol-Version header asks
// for it; everything else is served in the handshake way. Both may come over the same
// transport.
//
// Methods: initialize, notifications/initialized, ping (handshake revisions), server/discover
// (stateless), tools/list, tools/call, notifications/cancelled (a call in flight is told to
// stop through its cancel signal and its answer is dropped).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "core/json.h"

namespace orvik::mcp {

inline constexpr const char* kStatelessVersion = "2026-07-28";
// The largest message taken, on either transport (a line on stdio, a body on HTTP).
inline constexpr size_t kMaxMessage = size_t(8) << 20;
// Every revision served, newest first.
const std::vector<std::string>& supportedVersions();
// The handshake revisions, newest first.
const std::vector<std::string>& handshakeVersions();

// JSON-RPC and protocol error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedVersion = -32022;

// The outcome of one tool run.
struct ToolOutcome {
  bool failed = false;
  Json structured;          // success: the structured result (a JSON object)
  std::vector<Json> blocks;  // success: content blocks after the text mirror (screenshots)
  std::string message;      // failure: what went wrong
  std::string code;         // failure: its stable name
};

// The tools a server offers. The core checks names and arguments against `definitions()`
// before `call` runs, so a call always has a known name and arguments that fit its schema.
class ToolSet {
 public:
  virtual ~ToolSet() = default;
  // The "tools" array of tools/list, in its fixed order; each has "name" and "inputSchema".
  virtual const Json& definitions() const = 0;
  // `cancel` fires when the caller no longer wants the answer.
  virtual task<ToolOutcome> call(std::string name, Json args, std::shared_ptr<OnceSignal> cancel) = 0;
};

// Beside the body, what the HTTP transport carries (trimmed header values; absent: not sent).
struct HttpHeaders {
  std::optional<std::string> protocolVersion;  // MCP-Protocol-Version
  std::optional<std::string> method;           // Mcp-Method
  std::optional<std::string> name;             // Mcp-Name
};

struct Reply {
  std::optional<Json> message;  // absent: nothing to send (a notification, a cancelled call)
  int status = 200;             // the HTTP status of the answer
};

class Core {
 public:
  enum class Transport { Stdio, Http };
  Core(ToolSet& tools, Transport transport);

  // One message as received. `http` is given on the HTTP transport. `gone` (optional) fires
  // when the caller stops waiting for this message's answer (its connection closed).
  task<Reply> handle(std::string_view text, const HttpHeaders* http = nullptr,
                     std::shared_ptr<OnceSignal> gone = nullptr);
  task<Reply> handleMessage(Json msg, const HttpHeaders* http = nullptr, std::shared_ptr<OnceSignal> gone = nullptr);

  // Tells every call in flight to stop (the input has closed); their answers are dropped.
  void cancelAll();
  // Tool calls in flight that can be cancelled by their id (stdio).
  size_t inFlight() const { return inFlight_.size(); }

  // The error answer for a line that is not JSON (also used for one that is too long).
  static Json parseErrorReply(const std::string& detail);

 private:
  struct Call {
    std::shared_ptr<OnceSignal> cancel;
    bool cancelled = false;
  };
  task<Reply> request(Json id, std::string method, Json params, const HttpHeaders* http,
                      std::shared_ptr<OnceSignal> gone);
  task<Reply> callTool(const Json& id, const Json& params, bool stateless, std::shared_ptr<OnceSignal> gone);
  Json initializeResult(const Json& params);
  Json discoverResult() const;
  Json listResult(bool stateless) const;
  void notification(const std::string& method, const Json& params);

  ToolSet& tools_;
  Transport transport_;
  std::map<std::string, Call> inFlight_;  // by the request id's JSON text
};

}  // namespace orvik::mcp
