// The bridge service as the agent sees it: GET /client/eula, POST /client/login and the handler
// WebSocket /bridge/ws; plus the test endpoints under /_sim/bridge/.
#include "sim/bridge.h"

#include "core/log.h"
#include "core/text.h"
#include "sim/sim.h"

namespace orvik::sim {

namespace {

// Passed to the WebSocket accept in handlerSocket. The value is 67108864 bytes, so an agent
// message, Base64 growth included, has to fit in 64 MiB.
constexpr size_t kHandlerReadLimit = 64 << 20;  // results carry Base64 screen images
// Once the log holds this many events, record() drops new ones instead of evicting old ones.
// Nothing is ever removed, so an event's number stays equal to its index.
constexpr int64_t kMaxEvents = 100000;

// Merges the members present in `j` into the configuration.
Error mergeConfig(BridgeConfig& c, const Json& j) {
  // A member that is absent leaves the setting as it was, which is what makes a partial update
  // possible. The test is for a JSON integer, so 401.0 and "401" are both refused.
  auto intOf = [&](const char* k, int& dst) -> Error {
    if (const Json* v = member(j, k)) {
      if (!v->is_number_integer()) return Error(std::string(k) + " must be an integer");
      dst = v->get<int>();
    }
    return {};
  };
  auto strOf = [&](const char* k, std::string& dst) -> Error {
    if (const Json* v = member(j, k)) {
      if (!v->is_string()) return Error(std::string(k) + " must be a text");
      dst = v->get<std::string>();
    }
    return {};
  };
  // The terms are replaced as a whole, not merged member by member. An explicit null removes them,
  // after which /client/eula answers 404 unless a forced status is set.
  if (const Json* v = member(j, "eula")) {
    if (v->is_null()) c.eula.reset();
    else if (v->is_object()) c.eula = *v;
    else return Error("eula must be an object or null");
  }
  if (auto e = intOf("eula_status", c.eulaStatus)) return e;
  if (auto e = strOf("eula_body", c.eulaBody)) return e;
  if (const Json* v = member(j, "accounts")) {
    if (!v->is_array()) return Error("accounts must be an array");
    // A given list replaces the accounts completely, so an empty array removes them all. An error
    // further on leaves `c` half changed, which is why postConfig passes in a copy.
    c.accounts.clear();
    for (auto& a : *v) {
      if (!a.is_object()) return Error("an account must be an object");
      c.accounts.push_back(BridgeAccount{str(a, "email"), str(a, "password"), str(a, "name"), str(a, "tenantName")});
    }
  }
  if (auto e = intOf("login_status", c.loginStatus)) return e;
  if (auto e = strOf("login_body", c.loginBody)) return e;
  if (const Json* v = member(j, "login_bridge")) {
    if (v->is_null()) c.loginBridge.reset();
    else if (v->is_string()) c.loginBridge = v->get<std::string>();
    else return Error("login_bridge must be a text or null");
  }
  if (auto e = intOf("refuse", c.refuse)) return e;
  if (auto e = intOf("refuse_count", c.refuseCount)) return e;
  if (const Json* v = member(j, "any_handler")) {
    if (!v->is_boolean()) return Error("any_handler must be true or false");
    c.anyHandler = v->get<bool>();
  }
  if (const Json* v = member(j, "handlers")) {
    if (!v->is_array()) return Error("handlers must be an array");
    // Unlike accounts, handlers are added to those already known, so ids issued by earlier logins
    // keep working. An id that is already present gets the new token.
    for (auto& h : *v) c.handlers[str(h, "id")] = str(h, "token");
  }
  return {};
}

Json configJson(const BridgeConfig& c) {
  Json j = Json::object();
  // An unset optional is written as null, the same value mergeConfig takes to clear it. Account
  // passwords are not echoed below, so the answer is not a complete copy of the configuration.
  j["eula"] = c.eula ? *c.eula : Json();
  j["eula_status"] = c.eulaStatus;
  j["eula_body"] = c.eulaBody;
  Json accs = Json::array();
  for (auto& a : c.accounts)
    accs.push_back(Json{{"email", a.email}, {"name", a.name}, {"tenantName", a.tenantName}});
  j["accounts"] = accs;
  j["login_status"] = c.loginStatus;
  j["login_body"] = c.loginBody;
  j["login_bridge"] = c.loginBridge ? Json(*c.loginBridge) : Json();
  j["refuse"] = c.refuse;
  j["refuse_count"] = c.refuseCount;
  j["any_handler"] = c.anyHandler;
  Json hs = Json::array();
  for (auto& [id, tok] : c.handlers) hs.push_back(Json{{"id", id}, {"token", tok}});
  j["handlers"] = hs;
  return j;
}

// ---- the service ----

task<Response> eula(Ctx& c) {
  auto& b = bridge();
  // Recorded before an answer is chosen, so forced errors and 404s show up in the event log as
  // well.
  b.record("eula", Json::object());
  // A non-zero status wins over the document, even when terms are configured.
  if (b.cfg.eulaStatus) co_return bytesResponse(c.req, b.cfg.eulaStatus, b.cfg.eulaBody, "application/json");
  if (!b.cfg.eula) co_return errorResponse(c.req, 404, "no terms");
  co_return jsonResponse(c.req, 200, *b.cfg.eula);
}

task<Response> login(Ctx& c) {
  auto& b = bridge();
  Json rec = Json::object();
  rec["content_type"] = c.header("Content-Type");
  auto body = parseJson(c.req.body());
  // A body that does not parse is kept as a plain string, so a test can still see exactly what
  // arrived. The event is recorded before any check, which means refused logins are logged too.
  rec["body"] = body ? *body : Json(c.req.body());
  b.record("login", rec);
  if (b.cfg.loginStatus) co_return bytesResponse(c.req, b.cfg.loginStatus, b.cfg.loginBody, "text/plain; charset=utf-8");
  if (!body || !body->is_object()) co_return errorResponse(c.req, 400, "body is not a JSON object");
  std::string email = str(*body, "email"), password = str(*body, "password");
  const BridgeAccount* acc = nullptr;
  // The loop does not stop at a match, so of two identical accounts the later one is used. The
  // pointer into cfg.accounts stays valid because nothing below suspends before it is read.
  for (auto& a : b.cfg.accounts)
    if (a.email == email && a.password == password) acc = &a;
  if (!acc) co_return errorResponse(c.req, 401, "bad email or password");
  // Consent is asked for only when /client/eula really publishes the terms.
  bool published = b.cfg.eula && !b.cfg.eulaStatus && !str(*b.cfg.eula, "version").empty();
  if (published) {
    // Version and hash must both equal the published ones. A client that sends the right version
    // with an outdated hash still gets 409.
    if (str(*body, "eulaVersion") != str(*b.cfg.eula, "version") || str(*body, "eulaHash") != str(*b.cfg.eula, "hash"))
      co_return errorResponse(c.req, 409, "the current terms have not been accepted");
  }
  std::string id = "h-" + randomHex(8), token = randomHex(32);
  // Registering the pair here is what lets the following handshake on /bridge/ws pass its token
  // check.
  b.cfg.handlers[id] = token;
  Json ans = Json::object();
  ans["ok"] = true;
  ans["handler_token"] = token;
  ans["handler_id"] = id;
  std::string bridgeAddr = b.cfg.loginBridge ? *b.cfg.loginBridge : "http://" + c.header("Host") + "/bridge";
  if (!bridgeAddr.empty()) ans["bridge"] = bridgeAddr;
  Json account = Json::object();
  account["name"] = acc->name;
  account["tenantName"] = acc->tenantName;
  ans["account"] = account;
  co_return jsonResponse(c.req, 200, ans);
}

// Serves one agent connection from handshake to close. The handshake is either refused or accepted
// and recorded, then each message becomes a "msg" event until a read fails. Commands travel the
// other way through sendRaw and sendCmd, which find the connection with current().
task<void> handlerSocket(Ctx& c, Upgrade& up) {
  auto& b = bridge();
  Json rec = Json::object();
  rec["target"] = std::string(c.req.target());
  Json q = Json::object();
  Json names = Json::array();
  // The object keeps one value per name, while the array keeps the names in the order they are
  // visited, which an object would not preserve.
  for (auto& [k, v] : c.query) {
    q[k] = v;
    names.push_back(k);
  }
  rec["query"] = q;
  rec["query_order"] = names;
  int refuse = 0;
  if (b.cfg.refuse) {
    refuse = b.cfg.refuse;
    // The status was copied to the local first because this may clear it. With refuse 503 and
    // refuse_count 2, the first handshake lowers the count to 1, the second lowers it to 0 and
    // clears refuse, and the third goes through the normal checks. A count of 0 never reaches the
    // decrement, so it refuses until reconfigured.
    if (b.cfg.refuseCount > 0 && --b.cfg.refuseCount == 0) b.cfg.refuse = 0;
  } else {
    std::string id = c.param("handlerId").value_or(""), tok = c.param("token").value_or("");
    auto it = b.cfg.handlers.find(id);
    // An empty id never matches a table entry. any_handler skips only this lookup; the type and
    // version checks below still apply and give 400.
    bool known = b.cfg.anyHandler || (it != b.cfg.handlers.end() && !id.empty() && it->second == tok);
    if (!known) refuse = 401;
    else if (c.param("handlerType").value_or("") != "orvik-agent" || c.param("handlerVersion").value_or("").empty())
      refuse = 400;
  }
  if (refuse) {
    rec["status"] = refuse;
    b.record("handshake", rec);
    co_await up.refuse(refuse, "refused");
    co_return;
  }
  auto ws = co_await up.accept(kHandlerReadLimit);
  if (!ws) co_return;
  // Registered before the handshake event is recorded, so a test woken by that event can send to
  // the connection at once.
  int64_t id = b.addConn(ws);
  rec["status"] = 101;
  rec["conn"] = id;
  b.record("handshake", rec);
  std::string why;
  for (;;) {
    auto m = co_await ws->read();
    if (m.ec) {
      why = m.ec.message();
      break;
    }
    Json ev = Json::object();
    ev["conn"] = id;
    // The arrival time of the message itself; record() fills in a time only when the fields carry
    // none.
    ev["at_ns"] = m.atNs;
    ev["text"] = m.text;
    auto j = parseJson(m.data);
    // Text and binary messages are both tried as JSON. If parsing fails, "msg" is null and "raw"
    // holds the bytes received.
    ev["msg"] = j ? *j : Json();
    if (!j) ev["raw"] = m.data;
    b.record("msg", ev);
  }
  ws->closeNow();
  // Taken out of the table before "closed" is recorded, so whoever waits for that event no longer
  // finds the connection in conns().
  b.dropConn(id);
  b.record("closed", Json{{"conn", id}, {"error", why}});
}

// ---- test endpoints ----

task<Response> getConfig(Ctx& c) { co_return jsonResponse(c.req, 200, configJson(bridge().cfg)); }

task<Response> postConfig(Ctx& c) {
  auto body = bodyObject(c.req);
  if (!body) co_return errorResponse(c.req, 400, body.err.msg);
  // Changes go into a copy that replaces the live configuration only when every member was valid.
  // There is no suspension between copy and replacement, so a login cannot add a handler that
  // would then be lost.
  BridgeConfig next = bridge().cfg;
  if (auto e = mergeConfig(next, *body)) co_return errorResponse(c.req, 400, e.msg);
  bridge().cfg = std::move(next);
  co_return jsonResponse(c.req, 200, configJson(bridge().cfg));
}

// GET /_sim/bridge/events?since=N&kind=K&wait_ms=W: events from N on (of kind K); with wait_ms,
// waits up to W ms for at least one.
task<Response> events(Ctx& c) {
  auto& b = bridge();
  int64_t since = parseInt64(c.param("since").value_or("0")).value_or(0);
  std::string kind = c.param("kind").value_or("");
  // Waits are capped at one minute. Zero or a negative value gives a deadline that has already
  // come, so the first pass answers even with an empty list.
  int64_t waitMs = std::min<int64_t>(parseInt64(c.param("wait_ms").value_or("0")).value_or(0), 60000);
  auto deadline = deadlineAfter(std::chrono::milliseconds(waitMs));
  for (;;) {
    Json evs = b.eventsSince(since, kind);
    if (!evs.empty() || Clock::now() >= deadline) {
      Json j = Json::object();
      j["events"] = evs;
      // This is the position after the newest event of any kind, not after the last one returned.
      // It is read in the same step as the list, so polling again with since set to it skips
      // nothing.
      j["next"] = b.nextEvent();
      co_return jsonResponse(c.req, 200, j);
    }
    // An event of another kind also wakes this wait; the loop then filters again and goes on
    // waiting until the same deadline.
    co_await waitAnyOf(deadline, &b.newEvent());
  }
}

task<Response> sendRaw(Ctx& c) {
  auto body = bodyObject(c.req);
  if (!body) co_return errorResponse(c.req, 400, body.err.msg);
  auto [id, ws] = bridge().current();
  if (!ws) co_return errorResponse(c.req, 409, "no handler is connected");
  std::string text;
  // "raw" takes precedence and is sent unchanged, so it need not be valid JSON. A "raw" that is
  // not a string is ignored in favour of "msg".
  if (const Json* raw = member(*body, "raw"); raw && raw->is_string()) text = raw->get<std::string>();
  else if (const Json* msg = member(*body, "msg")) text = dumpCompact(*msg);
  else co_return errorResponse(c.req, 400, "give \"msg\" or \"raw\"");
  ws->send(!boolOr(*body, "binary", false), text);
  co_return jsonResponse(c.req, 200, Json{{"conn", id}});
}

// POST /_sim/bridge/cmd {"cmdId","name","params","wait_ms"}: sends one command; with wait_ms
// answers {"result": <the agent's result message>} once it has arrived.
task<Response> sendCmd(Ctx& c) {
  auto& b = bridge();
  auto body = bodyObject(c.req);
  if (!body) co_return errorResponse(c.req, 400, body.err.msg);
  auto [id, ws] = b.current();
  if (!ws) co_return errorResponse(c.req, 409, "no handler is connected");
  Json cmd = Json::object();
  cmd["type"] = "cmd";
  std::string cmdId = str(*body, "cmdId");
  if (member(*body, "cmdId")) cmd["cmdId"] = cmdId;
  cmd["name"] = str(*body, "name");
  if (const Json* p = member(*body, "params")) cmd["params"] = *p;
  // The position is taken before sending, so the agent's answer always lies at or after it, and
  // results of earlier commands with the same cmdId are not matched.
  int64_t since = b.nextEvent();
  ws->send(true, dumpCompact(cmd));
  int64_t waitMs = std::min<int64_t>(integer(*body, "wait_ms", 0), 60000);
  if (waitMs <= 0) co_return jsonResponse(c.req, 200, Json{{"conn", id}});
  auto deadline = deadlineAfter(std::chrono::milliseconds(waitMs));
  for (;;) {
    for (auto& ev : b.eventsSince(since, "msg")) {
      const Json& m = ev["msg"];
      if (m.is_object() && str(m, "type") == "result" && str(m, "cmdId") == cmdId)
        co_return jsonResponse(c.req, 200, Json{{"result", m}, {"at_ns", ev["at_ns"]}});
    }
    // Moves past the events just scanned. Nothing suspends between the scan and this line, so no
    // event falls in the gap. The deadline is tested only after the scan, so a result that arrived
    // just in time still counts.
    since = b.nextEvent();
    if (Clock::now() >= deadline) co_return errorResponse(c.req, 504, "no result within wait_ms");
    co_await waitAnyOf(deadline, &b.newEvent());
  }
}

// POST /_sim/bridge/drop {"abrupt":false}: ends every handler connection (close handshake, or
// a plain socket close when abrupt).
task<Response> drop(Ctx& c) {
  auto body = bodyObject(c.req);
  if (!body) co_return errorResponse(c.req, 400, body.err.msg);
  bool abrupt = boolOr(*body, "abrupt", false);
  int n = 0;
  // conns() returns a copy holding strong references, so handlerSocket can remove connections from
  // the table without disturbing this loop.
  for (auto& [id, ws] : bridge().conns()) {
    ws->closeAfterQueued(abrupt);
    ++n;
  }
  co_return jsonResponse(c.req, 200, Json{{"dropped", n}});
}

RouteRegistrar reg([](Router& r) {
  using http::verb;
  r.add(verb::get, "/client/eula", eula);
  r.add(verb::post, "/client/login", login);
  r.addWs("/bridge/ws", handlerSocket);
  r.add(verb::get, "/_sim/bridge/config", getConfig);
  r.add(verb::post, "/_sim/bridge/config", postConfig);
  r.add(verb::get, "/_sim/bridge/events", events);
  r.add(verb::post, "/_sim/bridge/send", sendRaw);
  r.add(verb::post, "/_sim/bridge/cmd", sendCmd);
  r.add(verb::post, "/_sim/bridge/drop", drop);
});

}  // namespace

// `fields` must be an object. Its members are copied last, so one called "n" or "kind" would
// replace the value set here.
void Bridge::record(const std::string& kind, Json fields) {
  if (static_cast<int64_t>(events_.size()) >= kMaxEvents) return;
  Json ev = Json::object();
  ev["n"] = static_cast<int64_t>(events_.size());
  ev["kind"] = kind;
  if (!fields.contains("at_ns")) ev["at_ns"] = monoNs();
  for (auto& [k, v] : fields.items()) ev[k] = v;
  events_.push_back(std::move(ev));
  newEvent_.notifyAll();
}

Json Bridge::eventsSince(int64_t since, const std::string& kind) const {
  Json out = Json::array();
  // Numbers double as indices. A negative `since` starts at 0, and one beyond the end yields an
  // empty array.
  for (int64_t i = std::max<int64_t>(since, 0); i < static_cast<int64_t>(events_.size()); ++i)
    if (kind.empty() || events_[i]["kind"] == kind) out.push_back(events_[i]);
  return out;
}

int64_t Bridge::addConn(std::shared_ptr<WsConn> c) {
  // Ids start at 1 and are never reused, which leaves 0 free as current()'s answer for no
  // connection.
  int64_t id = nextConn_++;
  conns_[id] = std::move(c);
  return id;
}

void Bridge::dropConn(int64_t id) { conns_.erase(id); }

std::pair<int64_t, std::shared_ptr<WsConn>> Bridge::current() const {
  // Ids grow with time, so walking the map backwards meets the newest connection first. A closed
  // one can stay in the map until its read loop ends, hence the check.
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it)
    if (!it->second->closed()) return *it;
  return {0, nullptr};
}

std::vector<std::pair<int64_t, std::shared_ptr<WsConn>>> Bridge::conns() const { return {conns_.begin(), conns_.end()}; }

Bridge& bridge() {
  static Bridge b;
  return b;
}

}  // namespace orvik::sim
