/*
 * Accepts TCP connections, answers HTTP requests on them and turns upgrade requests into WebSocket
 * connections. The accept loop spawns one serve() task per socket; that task reads requests in
 * turn and hands them to the router, or moves the whole stream into an Upgrade and ends. The
 * router cuts the target into decoded segments and runs the first route that fits. An accepted
 * upgrade becomes a WsConn, whose writer task drains the queue that send() and closeAfterQueued()
 * fill. Route installers collect in a list during static initialization, so
 * installRegisteredRoutes() has to run after that and before the server starts.
 */
#include "sim/http.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <ctime>

#include "core/log.h"

namespace orvik::sim {

namespace {

// Compared with active_, the number of serve() tasks alive; a socket accepted beyond it is closed
// without an answer.
constexpr size_t kMaxConnections = 4096;
// 1 << 20 is 1048576 bytes. It bounds HTTP bodies; WebSocket messages have the readLimit passed to
// Upgrade::accept().
constexpr size_t kBodyLimit = 1 << 20;

// Makes an awaited operation return its error code in a tuple instead of throwing, so callers must
// look at ec.
auto useTuple() { return asio::as_tuple(asio::use_awaitable); }

// Folds ASCII letters only, whatever the locale: "ETag" equals "etag".
bool caseEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

int64_t monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The static empty string lets a missing name return a reference too, so a caller can't tell a
// missing variable from an empty one.
const std::string& Ctx::var(const std::string& name) const {
  static const std::string empty;
  auto it = vars.find(name);
  return it == vars.end() ? empty : it->second;
}

// The first match wins: "?a=1&a=2" gives "1" for a. A key without a value gives an empty string,
// not nullopt.
std::optional<std::string> Ctx::param(std::string_view name) const {
  for (auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::string Ctx::header(std::string_view name) const {
  for (auto& f : req)
    if (caseEqual(f.name_string(), name)) return std::string(f.value());
  return {};
}

// Sets no Content-Length; whoever writes the response calls prepare_payload() first, as serve()
// and refuse() do.
Response bytesResponse(const Request& req, int status, std::string body, std::string_view contentType) {
  Response res{static_cast<http::status>(status), req.version()};
  res.set(http::field::server, "orvik-remote-sim");
  res.set(http::field::content_type, contentType);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

Response jsonResponse(const Request& req, int status, const Json& body) {
  return bytesResponse(req, status, dumpCompact(body) + "\n", "application/json");
}

Response errorResponse(const Request& req, int status, const std::string& msg) {
  Json j = Json::object();
  j["error"] = msg;
  return jsonResponse(req, status, j);
}

Result<Json> bodyObject(const Request& req) {
  // A blank body counts as {}, so a handler then reports the field it misses rather than a syntax
  // error.
  if (onlyWhiteSpace(req.body())) return Json::object();
  auto j = parseJson(req.body());
  if (!j) return Error("body is not JSON");
  if (!j->is_object()) return Error("body is not a JSON object");
  return std::move(*j);
}

// ---- WsConn ----

WsConn::WsConn(Stream s) : ws_(std::move(s)) {}
WsConn::~WsConn() = default;

// Needs an object already owned by a shared_ptr, because writer() calls shared_from_this().
void WsConn::start() { spawn(writer()); }

task<WsConn::Message> WsConn::read() {
  Message m;
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws_.async_read(buf, useTuple());
  // Taken before the payload is copied, so the copying time doesn't count.
  m.atNs = monoNs();
  m.ec = ec;
  if (!ec) {
    m.text = ws_.got_text();
    m.data = beast::buffers_to_string(buf.data());
  }
  co_return m;
}

void WsConn::send(bool text, std::string data) {
  if (closed_ || closing_) return;
  // The size must be read before data is moved into the queue.
  queuedBytes_ += data.size();
  q_.push_back(Item{0, text, std::move(data)});
  wake_.notifyAll();
}

void WsConn::closeAfterQueued(bool abrupt) {
  if (closed_ || closing_) return;
  // From here send() drops its messages, which keeps the close item last in the queue. closeNow()
  // still works.
  closing_ = true;
  q_.push_back(Item{abrupt ? 2 : 1, false, {}});
  wake_.notifyAll();
}

void WsConn::closeNow() {
  if (closed_) return;
  // Set before anything is woken: writer() tests it after its waits, and a second closeNow()
  // returns at once.
  closed_ = true;
  beast::error_code ec;
  auto& s = beast::get_lowest_layer(ws_).socket();
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
  q_.clear();
  queuedBytes_ = 0;
  wake_.notifyAll();
  drained_.notifyAll();
  done_.fire();
}

task<void> WsConn::writer() {
  // Keeps the connection alive while this task is suspended, even if its owner lets go of it.
  auto self = shared_from_this();
  while (!closed_) {
    if (q_.empty()) {
      const std::vector<Notifier*> ns{&wake_};
      // The hour is no limit on the connection; after a wake or a timeout the loop just tests the
      // queue again.
      co_await waitAny(ns, deadlineAfter(std::chrono::hours(1)));
      continue;
    }
    // Moved out of the queue so that the bytes stay valid during the write even if closeNow()
    // clears q_.
    Item it = std::move(q_.front());
    q_.pop_front();
    if (it.op == 0) {
      ws_.text(it.text);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(it.data), useTuple());
      // closeNow() may have run during the write and set queuedBytes_ to 0; subtracting now would
      // wrap the unsigned count.
      if (closed_) break;
      queuedBytes_ -= it.data.size();
      drained_.notifyAll();
      if (ec) {
        closeNow();
        break;
      }
    } else if (it.op == 1) {
      // The reader sees the peer's answer to the close and ends; the stream's own timeout
      // bounds a peer that never answers.
      auto [ec] = co_await ws_.async_close(websocket::close_code::normal, useTuple());
      if (ec) closeNow();
      break;
    } else {
      closeNow();
      break;
    }
  }
  // After a clean close handshake closed_ is still false, so done(), not closed(), tells that
  // sending has ended.
  done_.fire();
}

// ---- Upgrade ----

task<void> Upgrade::refuse(int status, const std::string& msg) {
  // Empty once accept() has taken the stream; there is no HTTP answer to give then.
  if (!stream_) co_return;
  Response res = errorResponse(req_, status, msg);
  res.keep_alive(false);
  res.prepare_payload();
  stream_->expires_after(std::chrono::seconds(10));
  co_await http::async_write(*stream_, res, useTuple());
  beast::error_code ec;
  stream_->socket().shutdown(tcp::socket::shutdown_send, ec);
}

task<std::shared_ptr<WsConn>> Upgrade::accept(size_t readLimit) {
  if (!stream_) co_return nullptr;
  // The WebSocket stream runs its own timeouts, set below, so the TCP stream's timer must be off.
  stream_->expires_never();
  WsConn::Stream ws(std::move(*stream_));
  // A moved-from optional still counts as full; the reset makes a later refuse() or accept()
  // return early.
  stream_.reset();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(15);
  t.idle_timeout = std::chrono::seconds(120);
  t.keep_alive_pings = true;
  ws.set_option(t);
  ws.read_message_max(readLimit);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& r) { r.set(http::field::server, "orvik-remote-sim"); }));
  // serve() has already read the request from the socket, so the handshake works from req_.
  auto [ec] = co_await ws.async_accept(req_, useTuple());
  if (ec) co_return nullptr;
  auto c = std::make_shared<WsConn>(std::move(ws));
  c->start();
  co_return c;
}

// ---- Router ----

std::vector<std::string> Router::split(std::string_view path) {
  // "/a/b" gives {"a", "b"}, "/a/" gives {"a", ""} and "/" gives {""}.
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool Router::parseTarget(std::string_view target, std::string& path, std::vector<std::string>& segs,
                         std::vector<std::pair<std::string, std::string>>& query) {
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return false;
  path = u->path();
  segs.clear();
  // Segments are decoded after the split, so "/a%2Fb" stays one segment, "a/b".
  for (auto seg : u->segments()) segs.push_back(seg);
  // "/" has no segments here, while split("/") gives one empty one; this makes the two agree.
  if (segs.empty()) segs.push_back("");
  for (auto param : u->params()) query.emplace_back(param.key, param.has_value ? param.value : std::string());
  return true;
}

// A placeholder takes exactly one segment, even an empty one: "/x/{id}" on "/x/7" sets id to "7".
// vars is left alone on a mismatch.
bool Router::match(const Route& r, const std::vector<std::string>& segs, std::map<std::string, std::string>& vars) {
  if (r.segs.size() != segs.size()) return false;
  std::map<std::string, std::string> got;
  for (size_t i = 0; i < segs.size(); i++) {
    const auto& p = r.segs[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      got[p.substr(1, p.size() - 2)] = segs[i];
    } else if (p != segs[i]) {
      return false;
    }
  }
  vars = std::move(got);
  return true;
}

// Routes are tried in the order they were added; a literal segment gets no preference over a
// placeholder.
void Router::add(http::verb method, std::string pattern, HttpHandler h) {
  routes_.push_back(Route{method, split(pattern), std::move(h), nullptr});
}

void Router::addWs(std::string pattern, WsHandler h) {
  routes_.push_back(Route{std::nullopt, split(pattern), nullptr, std::move(h)});
}

bool Router::isWsPath(std::string_view target) const {
  std::string path;
  std::vector<std::string> segs;
  std::vector<std::pair<std::string, std::string>> q;
  if (!parseTarget(target, path, segs, q)) return false;
  std::map<std::string, std::string> vars;
  for (auto& r : routes_)
    if (!r.method && match(r, segs, vars)) return true;
  return false;
}

task<Response> Router::handle(const Request& req) {
  Ctx c{req, {}, {}, {}};
  std::vector<std::string> segs;
  if (!parseTarget(req.target(), c.path, segs, c.query)) co_return errorResponse(req, 400, "bad request target");
  // Tells a known path with the wrong method (405) from an unknown path (404).
  bool pathMatched = false;
  for (auto& r : routes_) {
    std::map<std::string, std::string> vars;
    if (!match(r, segs, vars)) continue;
    pathMatched = true;
    if (!r.method) co_return errorResponse(req, 426, "this path takes a WebSocket upgrade");
    if (*r.method != req.method()) continue;
    c.vars = std::move(vars);
    try {
      co_return co_await r.http(c);
    } catch (const std::exception& e) {
      logLine(std::string("handler error: ") + e.what());
      co_return errorResponse(req, 500, e.what());
    }
  }
  if (pathMatched) co_return errorResponse(req, 405, "method not allowed");
  co_return errorResponse(req, 404, "not found");
}

task<void> Router::upgrade(Upgrade& up) {
  const Request& req = up.request();
  Ctx c{req, {}, {}, {}};
  std::vector<std::string> segs;
  if (!parseTarget(req.target(), c.path, segs, c.query)) {
    co_await up.refuse(400, "bad request target");
    co_return;
  }
  for (auto& r : routes_) {
    std::map<std::string, std::string> vars;
    if (r.method || !match(r, segs, vars)) continue;
    c.vars = std::move(vars);
    try {
      co_await r.ws(c, up);
    } catch (const std::exception& e) {
      // Logged without an answer; a stream still held by up closes when serve() ends.
      logLine(std::string("websocket handler error: ") + e.what());
    }
    co_return;
  }
  co_await up.refuse(404, "not found");
}

// ---- registration ----

static std::vector<RouteInstaller>& installers() {
  // Built on first use, because registrars in other .cpp files may run before this file's own
  // statics exist.
  static std::vector<RouteInstaller> v;
  return v;
}

RouteRegistrar::RouteRegistrar(RouteInstaller f) { installers().push_back(f); }

void installRegisteredRoutes(Router& r) {
  for (auto f : installers()) f(r);
}

// ---- server ----

Error HttpServer::listen(const tcp::endpoint& ep) {
  beast::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  // With port 0 the system picks the port; local() tells which.
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen " + ep.address().to_string() + ":" + std::to_string(ep.port()) + ": " + ec.message());
  return {};
}

void HttpServer::start() { spawn(acceptLoop()); }

// Ends the pending accept and with it acceptLoop(); connections already open go on.
void HttpServer::stop() {
  beast::error_code ec;
  acceptor_.close(ec);
}

task<void> HttpServer::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(useTuple());
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      co_await sleepFor(std::chrono::milliseconds(50));
      continue;
    }
    if (active_ >= kMaxConnections) {
      beast::error_code ig;
      sock.close(ig);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    spawn(serve(std::move(sock)));
  }
}

task<void> HttpServer::serve(tcp::socket sock) {
  ++active_;
  // Lowers the count on whichever path the coroutine ends, an exception included.
  struct Count {
    size_t& n;
    ~Count() { --n; }
  } count{active_};
  beast::tcp_stream stream(std::move(sock));
  // Outlives the single request, since a read may already hold the start of the next one.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kBodyLimit);
    stream.expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await http::async_read(stream, buf, parser, useTuple());
    if (ec == http::error::body_limit) {
      // The request was never completed, so an empty one supplies the version. The connection must
      // end because the rest of the body is unread.
      Request dummy;
      Response res = errorResponse(dummy, 413, "request body too large");
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, useTuple());
      break;
    }
    if (ec) break;
    Request req = parser.release();
    stream.expires_never();
    if (websocket::is_upgrade(req)) {
      Upgrade up(std::move(stream), std::move(req));
      co_await router_.upgrade(up);
      // The stream has been moved away, so the shutdown after the loop must not run.
      co_return;
    }
    Response res = co_await router_.handle(req);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(30));
    auto [wec, wn] = co_await http::async_write(stream, res, useTuple());
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ig;
  stream.socket().shutdown(tcp::socket::shutdown_send, ig);
}

}  // namespace orvik::sim
