#pragma once
// The simulator's HTTP front: one listener on a loopback address, a router of method + path
// patterns ("/api/v1/devices/{id}"), WebSocket upgrades handed to their route, and a WebSocket
// connection with one ordered write queue. Everything runs on the one event loop (core loop()).
//
// Other .cpp files add their routes without touching this file:
//   static RouteRegistrar reg([](Router& r) { r.add(http::verb::get, "/x/{id}", handler); });
// installRegisteredRoutes() runs every registrar once the program starts.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "core/json.h"

namespace orvik::sim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// CLOCK_MONOTONIC in nanoseconds (what std::chrono::steady_clock reads on Linux).
int64_t monoNs();

// One request as a handler sees it.
struct Ctx {
  const Request& req;
  std::string path;                                         // decoded path
  std::map<std::string, std::string> vars;                  // {name} segments of the pattern
  std::vector<std::pair<std::string, std::string>> query;   // decoded query parameters

  const std::string& var(const std::string& name) const;
  std::optional<std::string> param(std::string_view name) const;
  std::string header(std::string_view name) const;
};

// Answers. JSON bodies are compact and end with a line feed.
Response jsonResponse(const Request& req, int status, const Json& body);
Response errorResponse(const Request& req, int status, const std::string& msg);
Response bytesResponse(const Request& req, int status, std::string body, std::string_view contentType);
// Parses the request body as one JSON object; an error message otherwise.
Result<Json> bodyObject(const Request& req);

// A WebSocket connection: reads are done by its owner (one reader); writes go through an
// ordered queue drained by one writer task, so any task may send without waiting.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using Stream = websocket::stream<beast::tcp_stream>;
  explicit WsConn(Stream s);
  ~WsConn();
  Stream& stream() { return ws_; }

  struct Message {
    beast::error_code ec;
    bool text = false;
    std::string data;
    int64_t atNs = 0;  // monoNs() as soon as the read completed
  };
  task<Message> read();

  // Queues one message. Messages go out in the order they were queued.
  void send(bool text, std::string data);
  // Closes after everything queued so far has been written: a close handshake (normal) or a
  // plain socket close (abrupt, as a dropped connection looks to the peer).
  void closeAfterQueued(bool abrupt);
  // Closes the socket now; queued messages are dropped.
  void closeNow();

  size_t queuedBytes() const { return queuedBytes_; }
  Notifier& drained() { return drained_; }
  bool closed() const { return closed_; }
  OnceSignal& done() { return done_; }
  void start();  // starts the writer task

 private:
  task<void> writer();
  struct Item {
    int op = 0;  // 0 message, 1 close normally, 2 close abruptly
    bool text = false;
    std::string data;
  };
  Stream ws_;
  std::deque<Item> q_;
  size_t queuedBytes_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  Notifier wake_;
  Notifier drained_;
  OnceSignal done_;
};

// A WebSocket upgrade request on its way to a route: refuse it with a status or accept it.
class Upgrade {
 public:
  Upgrade(beast::tcp_stream stream, Request req) : stream_(std::move(stream)), req_(std::move(req)) {}
  task<void> refuse(int status, const std::string& msg);
  // nullptr when the handshake fails.
  task<std::shared_ptr<WsConn>> accept(size_t readLimit);
  const Request& request() const { return req_; }

 private:
  std::optional<beast::tcp_stream> stream_;
  Request req_;
};

using HttpHandler = std::function<task<Response>(Ctx&)>;
using WsHandler = std::function<task<void>(Ctx&, Upgrade&)>;

class Router {
 public:
  void add(http::verb method, std::string pattern, HttpHandler h);
  void addWs(std::string pattern, WsHandler h);
  // Answers one plain HTTP request (404/405 when nothing matches).
  task<Response> handle(const Request& req);
  // Runs the WebSocket route for an upgrade request, or refuses it with 404.
  task<void> upgrade(Upgrade& up);
  bool isWsPath(std::string_view target) const;

 private:
  struct Route {
    std::optional<http::verb> method;  // nullopt for WebSocket routes
    std::vector<std::string> segs;
    HttpHandler http;
    WsHandler ws;
  };
  static std::vector<std::string> split(std::string_view path);
  static bool match(const Route& r, const std::vector<std::string>& segs, std::map<std::string, std::string>& vars);
  static bool parseTarget(std::string_view target, std::string& path, std::vector<std::string>& segs,
                          std::vector<std::pair<std::string, std::string>>& query);
  std::vector<Route> routes_;
};

using RouteInstaller = void (*)(Router&);
struct RouteRegistrar {
  explicit RouteRegistrar(RouteInstaller f);
};
void installRegisteredRoutes(Router& r);

class HttpServer {
 public:
  explicit HttpServer(Router& r) : router_(r), acceptor_(loop()) {}
  Error listen(const tcp::endpoint& ep);
  tcp::endpoint local() const { return acceptor_.local_endpoint(); }
  void start();
  void stop();

 private:
  task<void> acceptLoop();
  task<void> serve(tcp::socket sock);
  Router& router_;
  tcp::acceptor acceptor_;
  size_t active_ = 0;
};

}  // namespace orvik::sim
