/*
 * Keeps an outgoing WebSocket connection to a bridge and answers the commands that arrive on it.
 * Run repeats once(), which dials, announces the manifest and status, then reads until the
 * connection fails. A command gets its own handle() coroutine, which waits for a turn in running_,
 * lets run() produce the answer and sends it. Status events also come from a ticker and from
 * changed(). Sending goes through ws_, which is empty between connections; stopped_ and stop_ end
 * the waits. Clients must be held by shared_ptr, as New does, because Run and once call
 * shared_from_this().
 */
#include "bridge/client.h"

#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <map>
#include <vector>

#include "bridge/proxy.h"
#include "bridge/raw_json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/url_text.h"
#include "core/ws_client.h"
#include "http/http.h"

namespace orvik::bridge {

namespace {

constexpr const char* kHandlerType = "orvik-agent";
constexpr const char* kToolHttp = "orvik.http";

// Form encoding of a query component: unreserved bytes stay, a blank becomes "+", the rest %XX.
std::string queryEscape(std::string_view s) { return percentEncode(s, true); }

// Decodes one form-encoded component; nullopt when an escape is incomplete.
std::optional<std::string> queryUnescape(std::string_view s) { return percentDecodeStrict(s, true); }

// The query as name → values. Pairs that cannot be decoded (a bad escape, a ";") are dropped,
// as a lenient reader of someone else's URL would.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  size_t i = 0;
  while (i <= q.size()) {
    size_t amp = q.find('&', i);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view part = q.substr(i, amp - i);
    i = amp + 1;
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    auto eq = part.find('=');
    // A pair without "=" gets an empty value, and a repeated name collects its values in order:
    // "a=1&a=2&b" gives a the values 1 and 2, and b one empty text.
    auto k = queryUnescape(part.substr(0, eq));
    auto v = queryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) continue;
    out[*k].push_back(*v);
  }
  return out;
}

Json statusEventOf(Json payload) {
  Json j = Json::object();
  j["type"] = "event";
  j["event"] = "orvik.status";
  j["payload"] = std::move(payload);
  return j;
}

}  // namespace

Timing timingFromSeams() {
  Timing t;
  // Run multiplies its delay in seconds by this, so a shorter value shrinks the whole back-off in
  // proportion.
  t.retrySecond = seam("BRIDGE_RETRY_SECOND", std::chrono::seconds(1));
  t.statusEvery = seam("BRIDGE_STATUS_EVERY", std::chrono::seconds(60));
  t.coalesce = seam("BRIDGE_COALESCE", std::chrono::milliseconds(400));
  t.handshake = seam("BRIDGE_HANDSHAKE", std::chrono::seconds(20));
  return t;
}

// Doubles up to a ceiling: starting from 2 s the waits are 2, 4, 8, 16, 32 and then 60, because
// the 64 after 32 is cut to 60.
std::chrono::seconds nextDelay(std::chrono::seconds d) {
  if (d < std::chrono::seconds(60)) d *= 2;
  return std::min(d, std::chrono::seconds(60));
}

Result<std::string> dialURL(const Options& o, std::string* hostOut) {
  auto parsed = boost::urls::parse_uri(o.URL);
  if (!parsed) return Error("parse " + goQuote(o.URL) + ": " + parsed.error().message());
  boost::urls::url u(*parsed);
  auto params = parseQuery(u.has_query() ? std::string_view(u.encoded_query()) : std::string_view());
  // Assigning replaces parameters of the same name already in the URL, while others are kept. The
  // map sorts by name, so "?z=1&token=old" comes out as handlerId, handlerType, handlerVersion,
  // the new token, then z=1.
  params["token"] = {o.Token};
  params["handlerId"] = {o.ID};
  params["handlerType"] = {kHandlerType};
  params["handlerVersion"] = {o.Version};
  std::string q;
  for (auto& [k, vs] : params)
    for (auto& v : vs) {
      if (!q.empty()) q += '&';
      q += queryEscape(k) + "=" + queryEscape(v);
    }
  u.set_encoded_query(q);
  if (hostOut) *hostOut = std::string(u.encoded_host_and_port());
  return std::string(u.buffer());
}

Client::Client(Options o) : opt_(std::move(o)) {
  Timing def = timingFromSeams();
  // Zero means unset, so just the durations the caller left at zero take the defaults.
  auto fill = [](Clock::duration& d, Clock::duration v) {
    if (d == Clock::duration::zero()) d = v;
  };
  fill(opt_.timing.retrySecond, def.retrySecond);
  fill(opt_.timing.statusEvery, def.statusEvery);
  fill(opt_.timing.coalesce, def.coalesce);
  fill(opt_.timing.handshake, def.handshake);
}

Client::~Client() = default;

Json Client::status() {
  if (opt_.Status) return opt_.Status();
  return Json::object();
}

Json Client::manifest() {
  Json j = Json::object();
  j["type"] = "handler-manifest";
  j["handlerType"] = kHandlerType;
  j["handlerVersion"] = opt_.Version;
  j["os"] = opt_.OS;
  j["hostname"] = opt_.Hostname;
  j["tools"] = Json::array({kToolHttp});
  j["capabilities"] = status();
  return j;
}

task<void> Client::Run() {
  auto self = shared_from_this();
  std::chrono::seconds delay(2);
  while (!stopped_) {
    Error e = co_await once();
    if (stopped_) break;
    if (e) logLine("vendrel: " + e.msg + "(" + goDuration(delay) + " 後に繋ぎ直します)");
    // The delay is never reset: a bridge that keeps dropping us is not hammered.
    co_await waitAnyOf(deadlineAfter(delay.count() * opt_.timing.retrySecond), &stop_.notifier());
    delay = nextDelay(delay);
  }
}

void Client::Stop() {
  // The flag is set before the signal, so coroutines woken by it see stopped_ as true. The close
  // is needed because once() leaves its read loop only on a failed read.
  stopped_ = true;
  stop_.fire();
  if (ws_) ws_->close();
}

task<Error> Client::once() {
  auto self = shared_from_this();
  std::string host;
  auto url = dialURL(opt_, &host);
  if (!url) co_return url.err;
  ws::DialOptions dopt;
  dopt.handshakeLimit = opt_.timing.handshake;
  auto d = co_await ws::Conn::dial(*url, dopt);
  if (!d.conn) {
    // 401 and 403 get texts of their own, another non-zero status keeps the dial's message, and 0
    // passes the dial error on unchanged.
    if (d.status == 401) co_return Error(kErr401, ErrKind::DialStatus, 401);
    if (d.status == 403) co_return Error(kErr403, ErrKind::DialStatus, 403);
    if (d.status != 0) co_return Error(d.err.msg, ErrKind::DialStatus, d.status);
    co_return d.err;
  }
  auto conn = d.conn;
  // Stop may have run during the dial, when ws_ was still empty and there was nothing for it to
  // close.
  if (stopped_) {
    conn->close();
    co_return Error("stopped", ErrKind::Closed);
  }
  ws_ = conn;
  live_ = true;
  // The dialled URL carries the token in its query: only the host is ever logged.
  logLine("vendrel: 繋がりました(" + host + ")");

  co_await send(manifest());
  co_await send(statusEventOf(status()));
  // This ties the ticker to one connection; without it an old ticker would go on beside that of
  // the next connection.
  auto done = std::make_shared<OnceSignal>();
  spawn(ticker(self, done));

  Error readErr;
  for (;;) {
    auto m = co_await conn->read();
    if (!m) {
      readErr = m.err;
      break;
    }
    auto cmd = parseCommand(m->data);
    if (!cmd) continue;
    // Spawned rather than awaited, so that a slow command does not hold up reading.
    spawn(handle(self, std::move(cmd->cmdId), std::move(cmd->name), std::move(cmd->params)));
  }
  done->fire();
  if (ws_ == conn) {
    ws_.reset();
    live_ = false;
  }
  conn->close();
  if (!readErr) readErr = Error("connection closed", ErrKind::Closed);
  co_return readErr;
}

std::optional<Command> parseCommand(std::string_view text) {
  auto j = parseJson(text);
  if (!j || !j->is_object()) return std::nullopt;
  std::string type;
  Command c;
  Reader r(*j);
  r.text("type", type).text("cmdId", c.cmdId).text("name", c.name);
  if (!r.ok()) return std::nullopt;
  if (type != "cmd") return std::nullopt;  // "welcome", "pong", "blocked", "update-available", others: nothing to do
  // The parameters stay raw text because run() passes them to proxy() in that form.
  c.params = rawMember(text, "params");
  return c;
}

task<void> Client::ticker(std::shared_ptr<Client> self, std::shared_ptr<OnceSignal> done) {
  while (!done->fired() && !stopped_) {
    // The wait comes first since once() has just sent a status. Both stop conditions are checked
    // again afterwards, because the deadline or either signal can end it.
    co_await waitAnyOf(deadlineAfter(opt_.timing.statusEvery), &done->notifier(), &stop_.notifier());
    if (done->fired() || stopped_) break;
    co_await send(statusEventOf(status()));
  }
}

task<void> Client::send(Json msg) {
  auto c = ws_;
  if (!c) co_return;  // messages are never queued: the next connection starts with a fresh status
  std::string text = dumpCompact(msg);
  if (ws_ != c) co_return;
  // Writes go out whole and one at a time through the connection's write queue; a failed write
  // is noticed by the reading side.
  co_await c->write(false, std::move(text), Clock::duration::max());
}

task<void> Client::handle(std::shared_ptr<Client> self, std::string cmdId, std::string name,
                          std::optional<std::string> params) {
  std::vector<OnceSignal*> stops{&stop_};
  auto turn = co_await running_.acquire(Clock::time_point::max(), std::move(stops));
  if (!turn) co_return;  // stopped while waiting: nothing would be sent any more
  // The turn lasts until the result is written: a bridge that stops reading holds at most this
  // many results, not one per command it sends.
  auto r = co_await run(name, params);
  if (stopped_) co_return;
  Json msg = Json::object();
  msg["type"] = "result";
  msg["cmdId"] = cmdId;
  if (r) {
    msg["ok"] = true;
    msg["data"] = std::move(r.value);
  } else {
    msg["ok"] = false;
    msg["error"] = r.err.msg;
  }
  // send() takes the connection current at this moment, so a result finished after a reconnect
  // goes out on the new one.
  co_await send(std::move(msg));
}

task<Result<Json>> Client::run(const std::string& name, const std::optional<std::string>& params) {
  if (name == kToolHttp) {
    if (!opt_.Handler) co_return Error("知らない指示です: " + name, ErrKind::Unknown);
    co_return co_await proxy(*opt_.Handler, opt_.APIToken, params.value_or(""));
  }
  if (name == "orvik.status") co_return stopped_ ? Json::object() : status();
  co_return Error("知らない指示です: " + name, ErrKind::Unknown);
}

void Client::changed() {
  // The work is posted so that pending_ is touched on the loop, and the pointer is weak so that a
  // queued notice does not keep the client alive.
  std::weak_ptr<Client> w = weak_from_this();
  asio::post(loop(), [w] {
    auto s = w.lock();
    // Bursts are merged here: with a coalesce time of 400 ms, changes at 0, 100 and 300 ms yield
    // one status event at about 400 ms.
    if (!s || s->pending_) return;
    s->pending_ = true;
    spawn(s->fireChanged(s));
  });
}

task<void> Client::fireChanged(std::shared_ptr<Client> self) {
  co_await waitAnyOf(deadlineAfter(opt_.timing.coalesce), &stop_.notifier());
  // Cleared before the status is read, so that a change during the send starts another round
  // instead of being lost.
  pending_ = false;
  if (stopped_) co_return;
  co_await send(statusEventOf(status()));
}

std::shared_ptr<Client> New(Options o) {
  // A blank URL yields a null pointer, which the caller has to check for.
  if (trimSpace(o.URL).empty()) return nullptr;
  auto onChange = o.OnChange;
  auto c = std::make_shared<Client>(std::move(o));
  if (onChange) {
    std::weak_ptr<Client> w = c;
    onChange([w] {
      if (auto s = w.lock()) s->changed();
    });
  }
  return c;
}

}  // namespace orvik::bridge
