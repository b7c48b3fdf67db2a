#include "http/http_server.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <span>

#include "core/alloc.h"
#include "core/log.h"

namespace orvik::http {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr size_t kServerBodyLimit = 16u << 20;  // endpoints apply their own, smaller limits
constexpr int kSendBuffer = 1 << 20;            // per accepted connection (the kernel doubles it)

// A request's header must arrive within kHeaderLimit. Its body must keep coming (no gap longer
// than kBodyGap) and be whole within kBodyGap plus one second per kBodyRate bytes, so that a
// caller that announces a body and never sends it cannot hold a connection.
constexpr auto kHeaderLimit = std::chrono::seconds(10);
constexpr auto kBodyGap = std::chrono::seconds(10);
constexpr size_t kBodyRate = 256u << 10;
constexpr size_t kBodyRead = 64u << 10;  // the most one read of a body takes
// Request bodies (and their parsed form) or answers at least this large leave the allocator
// holding their pages: they are given back afterwards.
constexpr size_t kLargeBody = 1u << 20;
constexpr size_t kLargeAnswer = 4u << 20;

// Beast stores a header field's name and value with 16-bit lengths and throws from deep inside
// the read operation when one is longer, which no coroutine can catch: it would end the
// process. Longer fields are refused here as a header that is too large instead.
constexpr size_t kMaxFieldSize = 65533;

template <class Body>
class GuardedParser : public http::request_parser<Body> {
 public:
  using http::request_parser<Body>::request_parser;

 private:
  // Header fields, and the trailer fields of a chunked body.
  void on_field_impl(http::field f, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (name.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
      ec = http::error::header_limit;
      return;
    }
    this->get().insert(f, name, value);
  }
};

struct Conn : ClientWatch, std::enable_shared_from_this<Conn> {
  beast::tcp_stream stream;
  bool busy = false;
  // Since when the connection has been waiting for a request's header or body (unset while a
  // handler works or an answer is written): the longest waiter is given up first when the
  // process runs out of descriptors.
  std::optional<Clock::time_point> waitingSince;
  // The request in progress's "client has gone" signal, once a handler has asked for it.
  std::shared_ptr<OnceSignal> gone;
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}

  std::shared_ptr<OnceSignal> arm() override {
    if (!gone) {
      gone = std::make_shared<OnceSignal>();
      watch(gone);
    }
    return gone;
  }

  // Waits for the socket to become readable while the handler works. End of stream or an
  // error means the client has gone: the signal fires and the descriptor is released at once
  // (the handler's wait then ends too). Bytes of a pipelined next request are only peeked at
  // and left for the next read.
  void watch(std::shared_ptr<OnceSignal> g) {
    auto self = shared_from_this();
    stream.socket().async_wait(tcp::socket::wait_read, [self, g](const boost::system::error_code& ec) {
      if (ec || g->fired() || self->gone != g) return;
      char b;
      ssize_t n = ::recv(self->stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        self->watch(g);
        return;
      }
      boost::system::error_code ignored;
      self->stream.socket().close(ignored);
      g->fire();
    });
  }

  // Ends the watch of a request that finished; true when its client went away meanwhile.
  bool endWatch() {
    if (!gone) return false;
    bool left = gone->fired();
    gone.reset();
    boost::system::error_code ignored;
    if (!left) stream.socket().cancel(ignored);
    return left;
  }
};
}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  std::shared_ptr<const Router> router;
  tcp::acceptor acceptor{loop()};
  std::list<std::shared_ptr<Conn>> conns;
  size_t active = 0;
  bool stopping = false;
  Notifier idle;  // notified whenever a request finishes

  task<void> acceptLoop();
  std::string ownAddress;  // "host:port" of the listener, for the Host check
  // A descriptor held back for the moment the process has none left (see makeRoom).
  int reserve = -1;

  bool makeRoom();

  task<void> serveConn(std::shared_ptr<Conn> c);
  task<void> serveRequests(std::shared_ptr<Conn> c);
};

HttpServer::HttpServer(std::shared_ptr<const Router> router) : impl_(std::make_shared<Impl>()) {
  impl_->router = std::move(router);
}

HttpServer::~HttpServer() = default;

static std::string lowerErr(const std::string& s) {
  std::string m = s;
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

Error HttpServer::listen(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return Error("listen tcp " + addr + ": lookup " + host + ": no such host");
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end || p < 0 || p > 65535)
    return Error("listen tcp " + addr + ": address " + port + ": invalid port");
  tcp::endpoint ep(ip, static_cast<unsigned short>(p));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && ip.is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.bind(ep, ec);
  if (ec) {
    a.close();
    return Error("listen tcp " + addr + ": bind: " + lowerErr(ec.message()));
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return Error("listen tcp " + addr + ": listen: " + lowerErr(ec.message()));
  }
  return {};
}

std::string HttpServer::address() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return {};
  auto ip = ep.address();
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return ip.to_string() + ":" + std::to_string(ep.port());
}

void HttpServer::start() {
  auto self = impl_;
  self->ownAddress = address();
  spawn([self]() -> task<void> { co_await self->acceptLoop(); });
}

task<void> HttpServer::serveConnection(tcp::socket s) {
  auto self = impl_;
  auto c = std::make_shared<Conn>(std::move(s));
  self->conns.push_back(c);
  co_await self->serveConn(c);
}

size_t HttpServer::activeRequests() const { return impl_->active; }

// Out of descriptors: the connection that has waited longest for a header or a body is given
// up, so that callers who do send their requests are still served. When every connection is
// busy with a handler, the reserve descriptor lets one waiting connection in to be closed at
// once, so it is not left hanging in the backlog either. True when a descriptor was freed.
bool HttpServer::Impl::makeRoom() {
  std::shared_ptr<Conn> oldest;
  for (auto& c : conns)
    if (c->waitingSince && c->stream.socket().is_open() && (!oldest || *c->waitingSince < *oldest->waitingSince))
      oldest = c;
  if (oldest) {
    oldest->waitingSince.reset();
    boost::system::error_code ignored;
    oldest->stream.socket().close(ignored);
    return true;
  }
  if (reserve < 0) return false;
  ::close(reserve);
  int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) ::close(fd);
  reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

task<void> HttpServer::Impl::acceptLoop() {
  auto self = shared_from_this();
  if (reserve < 0) reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (stopping || ec == asio::error::operation_aborted) break;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of file descriptors: free one, or back off briefly instead of spinning.
        if (!makeRoom()) co_await sleepFor(50ms);
      }
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    // Room for a whole frame answer: with the small starting buffer a write of a few dozen KB
    // stops half way until the client's (possibly delayed) acknowledgement comes back, which
    // with many waiting callers woken at once puts tens of milliseconds on the last answers.
    // The kernel only uses what is queued.
    sock.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
    auto c = std::make_shared<Conn>(std::move(sock));
    conns.push_back(c);
    spawn([self, c]() -> task<void> { co_await self->serveConn(c); });
  }
  if (reserve >= 0) ::close(reserve);
  reserve = -1;
}

static void fillRequest(const http::request_header<>& h, Request& req) {
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  for (auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

// The header block of an answer, laid out as Beast's serializer lays it out: status line, the
// handler's fields in order, then the ones the server owns (Content-Type when missing,
// Content-Length, Connection).
static std::string headerBlock(const Response& res, size_t bodyLen, bool noBody, bool keepAlive, unsigned version) {
  std::string h;
  h.reserve(256);
  h += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(res.status);
  h += ' ';
  h += http::obsolete_reason(static_cast<http::status>(res.status));
  h += "\r\n";
  bool hasType = false;
  for (auto& [k, v] : res.headers) {
    // The server decides these from the answer itself.
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Connection")) continue;
    if (beast::iequals(k, "Content-Type")) hasType = true;
    h += k;
    h += ": ";
    h += v;
    h += "\r\n";
  }
  if (!noBody) {
    if (!hasType && bodyLen > 0) h += "Content-Type: text/plain; charset=utf-8\r\n";
    h += "Content-Length: ";
    h += std::to_string(bodyLen);
    h += "\r\n";
  }
  if (version >= 11 && !keepAlive) h += "Connection: close\r\n";
  if (version < 11 && keepAlive) h += "Connection: keep-alive\r\n";
  h += "\r\n";
  return h;
}

static task<bool> writeResponse(beast::tcp_stream& s, Response& res, bool head, bool keepAlive, unsigned version) {
  // Header and body go out in one gathered write straight from where they lie (a published
  // frame is never copied): one system call for most answers and one wake-up of the client.
  // When many waiting requests are answered at once (a frame wakes every long poll) this path
  // is most of the loop's work, so it tries the write at once and uses the asynchronous
  // machinery only for what the socket did not take.
  auto body = res.bodyView();
  bool noBody = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
  const std::string hdr = headerBlock(res, body.size(), noBody, keepAlive, version);
  const bool withBody = !head && !noBody && !body.empty();
  const size_t total = hdr.size() + (withBody ? body.size() : 0);
  iovec iov[2] = {{const_cast<char*>(hdr.data()), hdr.size()},
                  {const_cast<char*>(body.data()), withBody ? body.size() : 0}};
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = withBody ? 2 : 1;
  ssize_t n;
  do n = ::sendmsg(s.socket().native_handle(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
  size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
  if (sent == total) {
    // Let every other ready answer go out before this connection's clean-up and next read.
    co_await asio::post(s.get_executor(), asio::use_awaitable);
    co_return true;
  }
  // The rest waits for room in the send buffer.
  std::array<asio::const_buffer, 2> rest;
  size_t parts = 0;
  if (sent < hdr.size()) rest[parts++] = asio::buffer(hdr.data() + sent, hdr.size() - sent);
  if (withBody) {
    size_t bodySent = sent > hdr.size() ? sent - hdr.size() : 0;
    rest[parts++] = asio::buffer(body.data() + bodySent, body.size() - bodySent);
  }
  auto [ec, m] = co_await asio::async_write(s, std::span(rest.data(), parts), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

task<void> HttpServer::Impl::serveConn(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  try {
    co_await serveRequests(c);
  } catch (const std::exception& e) {
    // Whatever went wrong stays with this connection.
    logLine(std::string("http: connection ended: ") + e.what());
  }
  boost::system::error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  c->stream.socket().close(ec);
  c->gone.reset();
  conns.remove(c);
}

// One read of a request body that gives up at `deadline` with beast::error::timeout. Unlike
// the stream's own timer it leaves the socket open, so the answer can still say why.
template <class Parser>
static task<beast::error_code> readSomeUntil(beast::tcp_stream& s, beast::flat_buffer& buf, Parser& p,
                                             Clock::time_point deadline) {
  auto state = std::make_shared<int>(0);  // 0 reading, 1 timed out, 2 finished
  asio::steady_timer t(s.get_executor());
  t.expires_at(deadline);
  tcp::socket* sock = &s.socket();  // outlives the read, which is all the timer can touch
  t.async_wait([state, sock](const boost::system::error_code& ec) {
    if (ec || *state != 0) return;
    *state = 1;
    boost::system::error_code ignored;
    sock->cancel(ignored);
  });
  auto [ec, n] = co_await http::async_read_some(s, buf, p, asio::as_tuple(asio::use_awaitable));
  bool timedOut = *state == 1;
  *state = 2;
  t.cancel();
  co_return timedOut ? beast::error_code(beast::error::timeout) : ec;
}

static Response plainError(int status, const char* text) {
  Response r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.setHeader("Connection", "close");
  r.setHeader(kErrorCodeHeader, errCodeName(status == 431 ? ErrCode::HeaderTooLarge : ErrCode::BadRequest));
  r.body = text;
  return r;
}

task<void> HttpServer::Impl::serveRequests(std::shared_ptr<Conn> c) {
  beast::flat_buffer buf;
  const std::string own = ownAddress;
  for (;;) {
    if (stopping) break;
    GuardedParser<http::empty_body> hp;
    hp.header_limit(1 << 20);
    hp.body_limit(kServerBodyLimit);
    c->stream.expires_after(kHeaderLimit);
    c->waitingSince = Clock::now();
    auto [ec, n] = co_await http::async_read_header(c->stream, buf, hp, asio::as_tuple(asio::use_awaitable));
    c->waitingSince.reset();
    if (ec) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::operation_aborted &&
          ec != asio::error::connection_reset && ec != asio::error::eof && !stopping) {
        // A malformed request gets the server's 400, a header too large for the parser 431.
        Response bad = ec == http::error::header_limit ? plainError(431, "431 Request Header Fields Too Large")
                                                       : plainError(400, "400 Bad Request");
        c->stream.expires_after(std::chrono::seconds(5));
        co_await writeResponse(c->stream, bad, false, false, 11);
      }
      break;
    }
    c->stream.expires_never();
    c->busy = true;
    ++active;
    Request req;
    fillRequest(hp.get(), req);
    Response res;
    bool keepAlive = hp.get().keep_alive();
    unsigned version = hp.get().version();
    bool head = req.method == "HEAD";
    bool hasBody = hp.get().has_content_length() ? hp.content_length().value_or(0) > 0 : hp.get().chunked();
    bool ok = true;
    bool left = false;
    if (!hostAllowed(req.header("Host"), own)) {
      // A page whose name was rebound to this address learns nothing, not even /healthz.
      writeErr(res, 403, ErrCode::HostRefused, kHostRefused + req.header("Host"));
      if (hasBody) keepAlive = false;
    } else if (router->precheck(req, res)) {
      // Answered without reading the body; an unread body means the connection cannot be reused.
      if (hasBody) keepAlive = false;
    } else {
      if (hasBody) {
        // The whole body, announced or not, has its time: see kBodyGap.
        size_t expect =
            hp.content_length() ? size_t(std::min<uint64_t>(*hp.content_length(), kServerBodyLimit)) : kServerBodyLimit;
        auto bodyDeadline = Clock::now() + kBodyGap + std::chrono::seconds(expect / kBodyRate);
        if (beast::iequals(hp.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, version};
          c->stream.expires_after(kBodyGap);
          co_await http::async_write(c->stream, cont, asio::as_tuple(asio::use_awaitable));
        }
        GuardedParser<http::string_body> bp(static_cast<http::request_parser<http::empty_body>&&>(hp));
        bp.body_limit(kServerBodyLimit);
        c->stream.expires_never();
        c->waitingSince = Clock::now();
        // Room for reads of 64 KiB: the buffer is as small as the header left it, and each read
        // takes only what fits (512 bytes a system call otherwise).
        if (expect > 4096) buf.reserve(buf.size() + std::min<size_t>(expect, kBodyRead));
        beast::error_code ec2;
        while (!ec2 && !bp.is_done())
          ec2 = co_await readSomeUntil(c->stream, buf, bp, std::min(Clock::now() + kBodyGap, bodyDeadline));
        c->waitingSince.reset();
        if (buf.capacity() > kBodyRead) buf.shrink_to_fit();
        if (ec2 == http::error::body_limit) {
          writeErr(res, 413, ErrCode::BodyTooLarge, "http: request body too large");
          keepAlive = false;
        } else if (ec2 == beast::error::timeout && !stopping) {
          // The body stopped coming: say so and give the connection up.
          writeErr(res, 408, ErrCode::BodyTimeout, kBodyTimeout);
          keepAlive = false;
        } else if (ec2) {
          ok = false;
        } else {
          req.body = std::move(bp.get().body());
        }
      }
      if (ok && !res.wrote) {
        req.watch = c.get();
        try {
          co_await router->serve(req, res);
        } catch (const std::exception& e) {
          logLine(std::string("http: panic serving ") + req.method + " " + req.target + ": " + e.what());
          res = Response{};
          writeErr(res, 500, ErrCode::Internal, "内部エラー");
        }
        req.watch = nullptr;
        left = c->endWatch();
      }
    }
    if (stopping) keepAlive = false;
    if (left) ok = false;  // nobody to answer
    if (ok) {
      // An answer nobody reads must not hold the connection for ever either.
      if (res.status == 408) c->stream.expires_after(kBodyGap);
      ok = co_await writeResponse(c->stream, res, head, keepAlive, version);
      c->stream.expires_never();
    }
    bool large = (req.body && req.body->size() >= kLargeBody) || res.bodyView().size() >= kLargeAnswer;
    c->busy = false;
    --active;
    idle.notifyAll();
    if (large) {
      // Free what the exchange held before the allocator is asked to give pages back.
      req = Request{};
      res = Response{};
      releaseMemorySoon();
    }
    if (!ok || !keepAlive) break;
  }
}

task<void> HttpServer::shutdown(Clock::duration limit) {
  auto d = deadlineAfter(limit);
  impl_->stopping = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  for (auto& c : impl_->conns)
    if (!c->busy) c->stream.socket().close(ec);
  while (impl_->active > 0 && Clock::now() < d) co_await waitAnyOf(d, &impl_->idle);
}

}  // namespace orvik::http
