/*
 * Provides a coroutine mutex and a WebSocket client over plain TCP or TLS. Conn::dial parses the
 * URL, picks the stream type and runs resolve, connect, TLS and upgrade under one time limit; the
 * resulting Conn forwards to an Impl that hides which stream is in use. Time limits work by
 * closing the socket, which makes the pending operation fail, and flags then tell a timeout from a
 * local close or a network error. Conn's writes take turns through the mutex, as Beast allows one
 * write at a time; reads must not overlap either.
 */
#include "core/ws_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include <algorithm>

namespace orvik {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// ---- AsyncMutex ----------------------------------------------------------------------------

// Keeps a waiter's queue entry in step with its coroutine frame, also when the frame is
// destroyed without resuming (the loop being torn down).
struct WaiterEntry {
  AsyncMutex* m;
  AsyncMutex::Waiter* w;
  ~WaiterEntry() {
    auto& q = m->waiters_;
    // unlock() has already removed an entry it granted, so finding none is normal. After a
    // deadline the entry is still queued, and leaving it would have unlock() use a dead Waiter.
    auto it = std::find(q.begin(), q.end(), w);
    if (it != q.end()) q.erase(it);
  }
};

// Takes a free lock at once, whatever the deadline; otherwise waits in order of arrival. An empty
// Guard means the wait ended without the lock, so the result has to be checked where that can
// happen.
task<AsyncMutex::Guard> AsyncMutex::lock(Clock::time_point deadline, std::vector<Notifier*> also) {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  if (deadline <= Clock::now()) co_return Guard();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, deadline);
  Waiter w;
  w.timer = &t;
  // The queue holds a bare pointer into this frame. entry is declared after w and t so that it is
  // destroyed before them and unlinks w while it still exists.
  waiters_.push_back(&w);
  WaiterEntry entry{this, &w};
  WaitLink link(&t, also);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  // Granted wins over a deadline that passed at the same moment: the lock is ours already.
  if (w.granted) co_return Guard(this);
  co_return Guard();
}

AsyncMutex::Guard AsyncMutex::tryLock() {
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  while (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->granted = true;  // ownership passes straight to the next waiter: locked_ stays set
    // Cancelling only schedules the waiter to resume; lock() then reads granted to tell this
    // handover from an expired deadline, so granted must be set by then.
    w->timer->cancel();
    return;
  }
  locked_ = false;
}

namespace ws {

// ---- URL ----------------------------------------------------------------------------------

Result<URLParts> parseURL(std::string_view url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return Error("malformed ws or wss URL");
  auto u = *r;
  URLParts p;
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (scheme == "wss") p.tls = true;
  else if (scheme != "ws") return Error("malformed ws or wss URL");
  p.host = std::string(u.host_address());
  if (p.host.empty()) return Error("malformed ws or wss URL");
  p.port = u.has_port() ? std::string(u.port()) : (p.tls ? "443" : "80");
  p.hostHeader = std::string(u.encoded_host_and_port());
  p.target = std::string(u.encoded_target());
  if (p.target.empty() || p.target[0] != '/') p.target = "/" + p.target;
  return p;
}

static ssl::context& tlsContext() {
  static ssl::context* ctx = [] {
    // TLS 1.2 or newer. The version-specific tlsv12_client would pin the ceiling to 1.2 as well;
    // tls_client leaves the ceiling open, and its floor is raised here.
    auto* c = new ssl::context(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    c->set_default_verify_paths();
    c->set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

static Error ecError(const boost::system::error_code& ec) { return Error(ec.message()); }
static Error timeoutError() { return Error("i/o timeout", ErrKind::Timeout); }

// ---- Connection ---------------------------------------------------------------------------

struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
  virtual ~Impl() = default;
  virtual task<Result<Message>> read() = 0;
  virtual task<Error> write(bool binary, std::string_view data, Clock::duration limit) = 0;
  virtual void closeSocket() = 0;
  virtual void setReadLimit(uint64_t n) = 0;
  virtual void setPingObserver() = 0;

  void setReadDeadline(Clock::time_point t) {
    readDeadline = t;
    if (reading) armReadTimer();
  }
  void armReadTimer() {
    readTimer.cancel();
    if (readDeadline == Clock::time_point::max()) return;
    readTimer.expires_at(readDeadline);
    std::weak_ptr<Impl> self = shared_from_this();
    // Cancelling cannot recall a handler already queued with success. After re-arming, such a
    // handler carries an older gen than readGen and does nothing, instead of closing the socket
    // for a deadline that was moved.
    uint64_t gen = ++readGen;
    readTimer.async_wait([self, gen](boost::system::error_code ec) {
      auto s = self.lock();
      if (!s || ec || s->readGen != gen || !s->reading) return;
      s->readTimedOut = true;
      s->closeSocket();
    });
  }
  // Can be called repeatedly. closed is set before the socket goes, so a read or write that fails
  // because of it reports Closed rather than a raw socket error. Timeouts call closeSocket
  // directly and leave closed unset.
  void close() {
    if (closed) return;
    closed = true;
    readTimer.cancel();
    closeSocket();
  }

  explicit Impl(asio::any_io_executor ex) : readTimer(ex) {}
  asio::steady_timer readTimer;
  Clock::time_point readDeadline = Clock::time_point::max();
  uint64_t readGen = 0;
  bool reading = false;
  bool readTimedOut = false;
  bool writeTimedOut = false;
  bool closed = false;
  std::function<void(std::string_view)> pingObserver;
};

template <class Stream>
struct ImplT final : Conn::Impl {
  template <class... A>
  explicit ImplT(asio::any_io_executor ex, A&&... a) : Impl(ex), ws(std::forward<A>(a)...) {}

  websocket::stream<Stream> ws;

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws); }

  // Drops the TCP connection without a WebSocket close frame or TLS shutdown. Errors land in ec
  // and are ignored, since the socket may already be closed.
  void closeSocket() override {
    boost::system::error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp().socket().close(ec);
  }

  void setReadLimit(uint64_t n) override { ws.read_message_max(n); }

  void setPingObserver() override {
    // The callback is stored in ws, which this object owns, so holding a shared_ptr in it would
    // keep the object alive forever. pingObserver is looked up at each ping, so onPing can set it
    // after dialing.
    std::weak_ptr<Impl> self = shared_from_this();
    ws.control_callback([self](websocket::frame_type kind, beast::string_view payload) {
      auto s = self.lock();
      if (s && kind == websocket::frame_type::ping && s->pingObserver)
        s->pingObserver(std::string_view(payload.data(), payload.size()));
    });
  }

  task<Result<Message>> read() override {
    if (closed) co_return Error("use of closed network connection", ErrKind::Closed);
    // A missed deadline is final: readTimedOut makes later reads fail too, even if the deadline is
    // moved on.
    if (readTimedOut || (readDeadline != Clock::time_point::max() && readDeadline <= Clock::now())) {
      readTimedOut = true;
      closeSocket();
      co_return timeoutError();
    }
    auto keep = shared_from_this();
    Message m;
    auto buf = asio::dynamic_buffer(m.data);
    reading = true;
    armReadTimer();
    auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    reading = false;
    readTimer.cancel();
    if (ec) {
      if (readTimedOut) co_return timeoutError();
      if (closed) co_return Error("use of closed network connection", ErrKind::Closed);
      co_return ecError(ec);
    }
    m.binary = ws.got_binary();
    co_return m;
  }

  task<Error> write(bool binary, std::string_view data, Clock::duration limit) override {
    if (closed) co_return Error("use of closed network connection", ErrKind::Closed);
    if (writeTimedOut) co_return timeoutError();
    auto keep = shared_from_this();
    // The deadline breaks the connection: a write that cannot finish leaves the stream unusable.
    auto fired = std::make_shared<bool>(false);
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_at(deadlineAfter(limit));
    std::weak_ptr<Impl> self = keep;
    // The handler may run after this frame has ended, so it holds a weak pointer and the shared
    // flag instead of references to locals.
    t.async_wait([self, fired](boost::system::error_code ec) {
      if (ec) return;
      *fired = true;
      if (auto s = self.lock()) {
        s->writeTimedOut = true;
        s->closeSocket();
      }
    });
    ws.binary(binary);
    auto [ec, n] = co_await ws.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
    t.cancel();
    if (ec) {
      if (*fired) co_return timeoutError();
      if (closed) co_return Error("use of closed network connection", ErrKind::Closed);
      co_return ecError(ec);
    }
    co_return Error();
  }
};

using PlainImpl = ImplT<beast::tcp_stream>;
using TlsImpl = ImplT<beast::ssl_stream<beast::tcp_stream>>;

Conn::Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() {
  if (impl_) impl_->close();
}

template <class I>
static task<DialResult> dialWith(std::shared_ptr<I> impl, URLParts u, DialOptions opt) {
  DialResult out;
  auto ex = co_await asio::this_coro::executor;
  // Shared with the time limit's handler, which may run after this frame is gone.
  struct State {
    explicit State(asio::any_io_executor ex) : resolver(ex) {}
    tcp::resolver resolver;
    bool timedOut = false;
    bool done = false;
  };
  auto st = std::make_shared<State>(ex);
  asio::steady_timer limit(ex);
  limit.expires_at(deadlineAfter(opt.handshakeLimit));
  // One timer covers all steps. Cancelling the resolver ends a lookup and closing the socket ends
  // a later step; that step then fails, and fail() reports the timeout in place of the cancel
  // error.
  limit.async_wait([st, impl](boost::system::error_code ec) {
    if (ec || st->done) return;
    st->timedOut = true;
    st->resolver.cancel();
    impl->closeSocket();
  });
  // Runs on every way out. done stops a handler that was already queued when the timer was
  // cancelled, which would otherwise close a connection just handed out.
  struct Stop {
    State& s;
    asio::steady_timer& t;
    ~Stop() {
      s.done = true;
      t.cancel();
    }
  } stopTimer{*st, limit};
  bool& timedOut = st->timedOut;
  auto& resolver = st->resolver;

  auto fail = [&](const boost::system::error_code& ec) {
    out.err = timedOut ? timeoutError() : ecError(ec);
    impl->closeSocket();
  };

  auto [rec, results] = co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    fail(rec);
    co_return out;
  }
  auto [cec, ep] = co_await impl->tcp().async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    fail(cec);
    co_return out;
  }
  if constexpr (std::is_same_v<I, TlsImpl>) {
    auto& s = impl->ws.next_layer();
    // The server name goes out in the first TLS message, so it must be set before the handshake.
    // The verify callback checks the certificate against the same host.
    if (!SSL_set_tlsext_host_name(s.native_handle(), u.host.c_str())) {
      out.err = Error("tls: cannot set server name");
      impl->closeSocket();
      co_return out;
    }
    s.set_verify_callback(ssl::host_name_verification(u.host));
    auto [hec] = co_await s.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) {
      fail(hec);
      co_return out;
    }
  }
  auto headers = opt.headers;
  // Must be set before the upgrade request is sent. The caller's headers come second, so a
  // User-Agent among them replaces the default.
  impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(boost::beast::http::field::user_agent, "orvik-remote-agent");
    for (auto& [k, v] : headers) req.set(k, v);
  }));
  websocket::response_type res;
  auto [wec] = co_await impl->ws.async_handshake(res, u.hostHeader, u.target, asio::as_tuple(asio::use_awaitable));
  if (wec) {
    // A server that answers without switching protocols has its HTTP status passed on: a 401 gives
    // status 401 and "401 Unauthorized", with the standard phrase filled in if the reply has none.
    if (!timedOut && res.result_int() != 0 && res.result_int() != 101) {
      out.status = static_cast<int>(res.result_int());
      std::string reason(res.reason());
      if (reason.empty()) reason = std::string(boost::beast::http::obsolete_reason(res.result()));
      out.statusText = std::to_string(out.status) + " " + reason;
    }
    fail(wec);
    co_return out;
  }
  // The limit may run out just as the upgrade completes; the handler has then closed the socket,
  // so this success is unusable.
  if (timedOut) {
    out.err = timeoutError();
    impl->closeSocket();
    co_return out;
  }
  if (opt.writeBufferBytes) impl->ws.write_buffer_bytes(opt.writeBufferBytes);
  if (opt.readLimit) impl->ws.read_message_max(opt.readLimit);
  impl->setPingObserver();
  out.conn = std::shared_ptr<Conn>(new Conn(impl));
  co_return out;
}

task<DialResult> Conn::dial(std::string url, DialOptions opt) {
  auto u = parseURL(url);
  if (!u) {
    DialResult r;
    r.err = u.err;
    co_return r;
  }
  auto ex = co_await asio::this_coro::executor;
  if (u->tls) {
    auto impl = std::make_shared<TlsImpl>(ex, ex, tlsContext());
    co_return co_await dialWith(impl, *u, std::move(opt));
  }
  auto impl = std::make_shared<PlainImpl>(ex, ex);
  co_return co_await dialWith(impl, *u, std::move(opt));
}

task<Result<Message>> Conn::read() { return impl_->read(); }
void Conn::setReadDeadline(Clock::time_point t) { impl_->setReadDeadline(t); }
void Conn::setReadLimit(uint64_t bytes) { impl_->setReadLimit(bytes); }
void Conn::onPing(std::function<void(std::string_view)> f) { impl_->pingObserver = std::move(f); }

// data is taken by value because the coroutine may wait for its turn after the caller's buffer is
// gone. turn stays held until the write has finished.
task<Error> Conn::write(bool binary, std::string data, Clock::duration limit) {
  auto turn = co_await writeMu_.lock();
  co_return co_await impl_->write(binary, data, limit);
}

task<AsyncMutex::Guard> Conn::writeTurn() { return writeMu_.lock(); }

// For a caller that already holds writeTurn(); calling write() instead would wait for the caller's
// own lock. The bytes behind data are not copied here and must stay valid until the task is done.
task<Error> Conn::writeHeld(const AsyncMutex::Guard&, bool binary, std::string_view data, Clock::duration limit) {
  return impl_->write(binary, data, limit);
}

void Conn::close() { impl_->close(); }
bool Conn::isClosed() const { return impl_->closed; }

}  // namespace ws
}  // namespace orvik
