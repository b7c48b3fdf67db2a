#pragma once
// The local API's request and answer types and its router. The router is plain data plus
// coroutines, so it serves the listener and, in-process (http/in_process.h), the bridge proxy
// and the MCP tools alike.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/error.h"
#include "core/json.h"
#include "http/timing.h"

namespace orvik::http {

// Tells a waiting handler that its caller has gone. The listener arms it on demand, so requests
// that never wait pay nothing; an in-process caller hands over its own signal (callInProcess).
class ClientWatch {
 public:
  virtual ~ClientWatch() = default;
  // A signal that fires when the client closes its connection while the request is in
  // progress. Armed by the first call; later calls return the same signal.
  virtual std::shared_ptr<OnceSignal> arm() = 0;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent: path and optional "?query"
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;                // absent: the request has no body
  std::map<std::string, std::string> pathValues;  // "sid", "name": decoded after matching
  ClientWatch* watch = nullptr;                   // set by the listener for the request's lifetime

  // The signal a long wait should also watch, so that it ends when nobody waits for its answer
  // any more; null when the caller cannot go away unnoticed.
  std::shared_ptr<OnceSignal> clientGone() const { return watch ? watch->arm() : nullptr; }

  std::string path() const;                         // target before '?', still escaped
  std::string rawQuery() const;                     // target after '?'
  std::string header(std::string_view name) const;  // first value; "" when absent
  std::string query(std::string_view key) const;    // first value, decoded; "" when absent
  std::string pathValue(std::string_view key) const;
};

struct Response {
  int status = 200;
  bool wrote = false;  // a status or body has been written
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, these bytes are sent instead of `body`, without copying (published frames).
  std::shared_ptr<const std::string> sharedBody;
  // Set by handlers that report where their time went; the router then adds Server-Timing.
  std::shared_ptr<StageClock> timing;

  void setHeader(std::string name, std::string value);
  std::string header(std::string_view name) const;
  // The first status written wins; later calls are ignored.
  void writeHeader(int code);
  std::string_view bodyView() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }
};

using Handler = std::function<task<void>(Request&, Response&)>;

// One route as registered, for whoever needs the table itself (the API description's checks).
struct RouteInfo {
  std::string method;   // "GET", "POST", ...
  std::string pattern;  // as given to add(), e.g. "/sessions/{sid}/frame"
  bool guarded;         // the bearer token is required
};

class Router {
 public:
  explicit Router(std::string token) : token_(std::move(token)) {}
  // pattern: "/sessions/{sid}/frame", "/" (root only). guarded: the bearer token is required.
  void add(std::string method, std::string pattern, Handler h, bool guarded);

  // Answers what the router answers by itself (404, 405, 401) and returns true; false when the
  // request is for a handler. Reads nothing of the body.
  bool precheck(Request& req, Response& res) const;
  // The whole road of a request whose body is present: routing, token check, handler.
  task<void> serve(Request& req, Response& res) const;

  // The routes in the order of registration.
  std::vector<RouteInfo> routes() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segs;  // "" for the root pattern
    Handler h;
    bool guarded;
  };
  const Route* match(const Request& req, Response* res, std::map<std::string, std::string>* vals) const;
  std::string token_;
  std::vector<Route> routes_;
};

// Body helpers shared by every endpoint.
constexpr size_t kDecodeLimit = 1 << 20;
// Reads the body as JSON: null when there is no body or it is empty/white space. Errors carry
// the prefix "本文が JSON ではありません: ".
Result<Json> decode(const Request& req);
// decode() and then fill a record from the object with `fill`; type errors get the prefix too.
Error decodeInto(const Request& req, const std::function<void(Reader&)>& fill);

void writeJSON(Response& res, const Json& v);
inline constexpr const char* kErrorCodeHeader = "X-Error-Code";
// An error answer {"error": msg} with its X-Error-Code header `code`. The transport only writes
// the name it is given; the routes name their errors (api/error_codes.h: writeError).
void writeErr(Response& res, int status, const std::string& msg, std::string_view code);
void writeErr(Response& res, int status, ErrCode code, const std::string& msg);
int64_t qint(std::string_view text, int64_t def);

std::string percentDecode(std::string_view s, bool plusIsSpace);
// Whether a request's Host names this machine's loopback interface: "localhost", an address of
// 127.0.0.0/8, "[::1]" (or the IPv4-mapped form of a 127/8 address), or the listener's own
// address "host:port", each with any port or none. An absent Host passes: browsers always send
// one, so only they could be led here by a name rebound to 127.0.0.1.
bool hostAllowed(std::string_view host, std::string_view listenAddr);
inline constexpr const char* kHostRefused =
    "この Host への要求には答えません(localhost か 127.0.0.1 などループバックの名前かアドレスで接続してください): ";
// The 408 of a request whose body stopped coming (no byte for 10 s, or the whole body too slow).
inline constexpr const char* kBodyTimeout = "本文が時間内に届きませんでした";
bool tokenEqual(std::string_view a, std::string_view b);  // constant time for equal lengths

}  // namespace orvik::http
