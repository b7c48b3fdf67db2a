/*
 * Opens the WebSocket over which a viewer signals to the service and keeps it readable afterwards.
 * dial connects, discards messages until a JSON object of type "hello" arrives, stores its id and
 * only then hands out the connection. From that point drain is the reader, while callers use send
 * and finally close, which ends drain through a failed read.
 */
#include "viewer/signal.h"

#include "viewer/session.h"

namespace orvik::viewer {

std::string wsURL(const std::string& server) {
  std::string s = server;
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (auto p = s.find("https://"); p != std::string::npos) s.replace(p, 8, "wss://");
  if (auto p = s.find("http://"); p != std::string::npos) s.replace(p, 7, "ws://");
  return s;
}

task<Result<std::shared_ptr<SignalConn>>> SignalConn::dial(std::string server, std::string org) {
  ws::DialOptions o;
  if (!org.empty()) o.headers.emplace_back("Authorization", "Bearer " + org);
  o.handshakeLimit = kDialLimit;
  auto d = co_await ws::Conn::dial(wsURL(server) + "/ws/viewer", std::move(o));
  if (d.err) co_return d.err;
  auto sc = std::make_shared<SignalConn>();
  sc->ws_ = d.conn;
  // One absolute deadline for the whole wait: skipped messages do not extend it. It starts after
  // the handshake, which has its own limit.
  sc->ws_->setReadDeadline(deadlineAfter(kDialLimit));
  for (;;) {
    auto m = co_await sc->ws_->read();
    if (!m) {
      sc->close();
      co_return m.err;
    }
    auto j = parseJson(m->data);
    if (!j || !j->is_object()) continue;
    const Json* t = member(*j, "type");
    if (!t || !t->is_string() || t->get<std::string>() != "hello") continue;
    sc->id_ = str(*j, "id");
    // Without lifting the deadline, drain's read would fail once the greeting's 15 s were over.
    sc->ws_->setReadDeadline(Clock::time_point::max());
    spawn([sc]() -> task<void> { co_await sc->drain(); });
    co_return sc;
  }
}

task<void> SignalConn::drain() {
  // Nothing the service sends after the greeting is used; reading keeps pings answered and
  // notices the end of the connection.
  auto conn = ws_;
  for (;;) {
    auto m = co_await conn->read();
    if (!m) co_return;
  }
}

task<Error> SignalConn::send(const Json& v) {
  co_return co_await ws_->write(false, dumpCompact(v), std::chrono::seconds(10));
}

void SignalConn::close() {
  if (ws_) ws_->close();
}

}  // namespace orvik::viewer
