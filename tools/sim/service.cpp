// The remote-access service as the viewer sees it: device lookup, the signalling WebSocket and
// the relay WebSocket.
#include <cctype>

#include "core/log.h"
#include "sim/device.h"
#include "sim/sim.h"

namespace orvik::sim {

namespace {

constexpr size_t kSignalReadLimit = 64 * 1024;

// Accepts 1 to 64 letters, digits, '-' or '_'. The empty string fails, which is how relay() turns
// away a request without a sid.
bool validSid(const std::string& sid) {
  if (sid.empty() || sid.size() > 64) return false;
  // The cast matters: isalnum is undefined for a negative char, which a byte above 0x7F can be.
  for (char c : sid)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

task<Response> lookup(Ctx& c) {
  if (!sim().tokenOk(c.req)) co_return errorResponse(c.req, 401, "unauthorized");
  // Looked up only after the token check, so an unauthorised caller gets 401 whether or not the id
  // exists.
  auto d = sim().device(c.var("id"));
  if (!d) co_return errorResponse(c.req, 404, "device not found");
  Json j = Json::object();
  j["id"] = d->cfg.id;
  j["name"] = d->cfg.name;
  j["platform"] = d->cfg.platform;
  j["online"] = d->cfg.online;
  j["version"] = d->cfg.version;
  co_return jsonResponse(c.req, 200, j);
}

// Messages a careless service might send before its greeting; a viewer must skip them all.
std::string junk(int i) {
  static const char* kinds[] = {
      "not json at all",
      "[1,2,3]",
      R"({"type":"notice","id":"junk"})",
      R"("hello")",
      R"({"id":"no-type"})",
      R"({"type":"HELLO","id":"wrong-case"})",
      "{\"type\":",
  };
  // Wraps round, so a count above the seven entries repeats them: i = 7 gives the first again.
  return kinds[i % (sizeof kinds / sizeof kinds[0])];
}

task<void> signalling(Ctx& c, Upgrade& up) {
  if (!sim().tokenOk(c.req)) {
    co_await up.refuse(401, "unauthorized");
    co_return;
  }
  // Zero means off; any other value is the HTTP status to refuse with, sent before accept while
  // the handshake can still be answered in HTTP.
  if (int st = sim().faults.refuseViewer) {
    co_await up.refuse(st, "refused by fault switch");
    co_return;
  }
  auto ws = co_await up.accept(kSignalReadLimit);
  if (!ws) co_return;
  for (int i = 0; i < sim().faults.junkBeforeHello; i++) ws->send(true, junk(i));
  Json hello = Json::object();
  hello["type"] = "hello";
  hello["id"] = randomHex(16);
  ws->send(true, dumpCompact(hello));
  for (;;) {
    auto m = co_await ws->read();
    if (m.ec) break;
    // From here on unusable input is skipped without a reply; only a read error ends the loop.
    if (!m.text) continue;
    auto j = parseJson(m.data);
    if (!j || !j->is_object() || str(*j, "type") != "relay") continue;
    std::string to = str(*j, "to"), sid = str(*j, "sid");
    if (!validSid(sid)) continue;
    sim().relayRequest(to, sid);
  }
  ws->closeNow();
}

task<void> relay(Ctx& c, Upgrade& up) {
  if (!sim().tokenOk(c.req)) {
    co_await up.refuse(401, "unauthorized");
    co_return;
  }
  if (int st = sim().faults.refuseRelay) {
    co_await up.refuse(st, "refused by fault switch");
    co_return;
  }
  std::string sid = c.param("sid").value_or("");
  std::string role = c.param("role").value_or("");
  if (!validSid(sid)) {
    co_await up.refuse(400, "sid is missing or malformed");
    co_return;
  }
  if (role != "viewer") {
    co_await up.refuse(400, "role must be viewer");
    co_return;
  }
  // The cap holds back new sessions only: a sid the relay already knows passes this test even when
  // the limit is reached.
  if (!sim().relay.find(sid) && sim().relay.size() >= kMaxRelaySessions) {
    co_await up.refuse(503, "too many relay sessions");
    co_return;
  }
  if (!sim().relay.viewerSlotFree(sid)) {
    co_await up.refuse(409, "this relay session already has its viewer");
    co_return;
  }
  auto ws = co_await up.accept(kRelayReadLimit);
  if (!ws) co_return;
  co_await sim().relay.serveViewer(sid, ws);
}

// The handlers are local to this file, so this object ties them to their paths; {id} is the name
// lookup() reads with c.var.
RouteRegistrar reg([](Router& r) {
  r.add(http::verb::get, "/api/v1/devices/{id}", lookup);
  r.addWs("/ws/viewer", signalling);
  r.addWs("/ws/relay", relay);
});

}  // namespace

}  // namespace orvik::sim
