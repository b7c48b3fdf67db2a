// The inspection and control API under /_sim/: tests add and change devices, read what each
// device received, make devices send messages and frames, and switch faults on and off.
#include "core/log.h"
#include "core/text.h"
#include "sim/device.h"
#include "sim/sim.h"

namespace orvik::sim {

namespace {

// Cap for wait_ms in milliseconds: a request for 45000 waits at most 30000.
constexpr int64_t kMaxWaitMs = 30000;
constexpr size_t kMaxEventsPerAnswer = 10000;

// A missing, empty, negative or non-numeric value gives nullopt, so handlers fall back to their
// default instead of answering 400. Values come through parseInt64(), so they also fit back into a
// signed 64-bit integer.
std::optional<uint64_t> queryUint(const Ctx& c, std::string_view name) {
  auto v = c.param(name);
  if (!v || v->empty()) return std::nullopt;
  auto n = parseInt64(*v);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

Json devicesList() {
  Json arr = Json::array();
  for (auto& [id, d] : sim().devices) arr.push_back(d->info());
  Json j = Json::object();
  j["devices"] = std::move(arr);
  return j;
}

task<Response> listDevices(Ctx& c) { co_return jsonResponse(c.req, 200, devicesList()); }

task<Response> getDevice(Ctx& c) {
  auto d = sim().device(c.var("id"));
  if (!d) co_return errorResponse(c.req, 404, "no such device");
  co_return jsonResponse(c.req, 200, d->info());
}

// putDevice() is reached only when the body, the configuration, the device limit and the
// construction have passed, each failure answering 400 with its own message.
task<Response> postDevice(Ctx& c) {
  auto body = bodyObject(c.req);
  if (!body) co_return errorResponse(c.req, 400, body.err.msg);
  auto cfg = DeviceConfig::fromJson(*body);
  if (!cfg) co_return errorResponse(c.req, 400, cfg.err.msg);
  // The limit stops new ids only; posting an id that exists passes even with 1000 devices present.
  if (!sim().device(cfg->id) && sim().devices.size() >= 1000) co_return errorResponse(c.req, 400, "too many devices");
  auto made = Device::make(std::move(*cfg));
  if (!made) co_return errorResponse(c.req, 400, made.err.msg);
  auto d = *made;
  putDevice(d);
  co_return jsonResponse(c.req, 200, d->info());
}

task<Response> deleteDevice(Ctx& c) {
  if (!removeDevice(c.var("id"))) co_return errorResponse(c.req, 404, "no such device");
  Json j = Json::object();
  j["ok"] = true;
  co_return jsonResponse(c.req, 200, j);
}

// Long poll over a device's event log: with wait_ms it holds the answer until an event fits since
// and sid or the time runs out. A timeout is no error; the answer is still 200 with what since()
// returns.
task<Response> events(Ctx& c) {
  auto d = sim().device(c.var("id"));
  if (!d) co_return errorResponse(c.req, 404, "no such device");
  uint64_t since = queryUint(c, "since").value_or(0);
  std::string sid = c.param("sid").value_or("");
  size_t limit = static_cast<size_t>(std::min<uint64_t>(queryUint(c, "limit").value_or(kMaxEventsPerAnswer), kMaxEventsPerAnswer));
  // limit=0 means the maximum, as does leaving it out; 20000 is cut to 10000 above.
  if (limit == 0) limit = kMaxEventsPerAnswer;
  int64_t waitMs = static_cast<int64_t>(std::min<uint64_t>(queryUint(c, "wait_ms").value_or(0), kMaxWaitMs));
  if (waitMs > 0) {
    // Fixed once before the loop, so repeated wakes can't stretch the wait. The condition is
    // tested again after each wake, because the new event may belong to another sid.
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    const std::vector<Notifier*> ns{&d->events.added()};
    while (!d->events.hasFrom(since, sid) && Clock::now() < deadline) co_await waitAny(ns, deadline);
  }
  co_return jsonResponse(c.req, 200, d->events.since(since, sid, limit));
}

// Takes one of two body forms: a text under "raw" wins, otherwise "msg" must be an object. "sent"
// carries back what the broadcast call returned.
task<Response> send(Ctx& c) {
  auto d = sim().device(c.var("id"));
  if (!d) co_return errorResponse(c.req, 404, "no such device");
  auto body = bodyObject(c.req);
  if (!body) co_return errorResponse(c.req, 400, body.err.msg);
  Json j = Json::object();
  // {"raw": text, "plain": bool}: the text goes out as it is, sealed or plain.
  if (const Json* raw = member(*body, "raw"); raw && raw->is_string()) {
    j["sent"] = d->broadcastRaw(raw->get<std::string>(), boolOr(*body, "plain", false));
    co_return jsonResponse(c.req, 200, j);
  }
  // Also reached when "raw" is there but is not a string; it is then ignored.
  const Json* msg = member(*body, "msg");
  if (!msg || !msg->is_object()) co_return errorResponse(c.req, 400, "\"msg\" must be a JSON object");
  j["sent"] = d->broadcastCtrl(*msg);
  co_return jsonResponse(c.req, 200, j);
}

task<Response> frame(Ctx& c) {
  auto d = sim().device(c.var("id"));
  if (!d) co_return errorResponse(c.req, 404, "no such device");
  Json j = Json::object();
  j["sent"] = d->forceFrame();
  co_return jsonResponse(c.req, 200, j);
}

task<Response> sentFrames(Ctx& c) {
  auto d = sim().device(c.var("id"));
  if (!d) co_return errorResponse(c.req, 404, "no such device");
  int64_t sinceNs = static_cast<int64_t>(queryUint(c, "since_ns").value_or(0));
  Json arr = Json::array();
  // One entry per connection; a device without connections gives an empty "viewers" array, not an
  // error.
  for (auto& conn : d->conns()) {
    Json v = Json::object();
    v["sid"] = conn->sid();
    v["sent"] = conn->sentLog(sinceNs);
    arr.push_back(std::move(v));
  }
  Json j = Json::object();
  j["viewers"] = std::move(arr);
  co_return jsonResponse(c.req, 200, j);
}

task<Response> screen(Ctx& c) {
  auto d = sim().device(c.var("id"));
  if (!d) co_return errorResponse(c.req, 404, "no such device");
  // A missing or unreadable q gives 90; q=0 becomes 1 and q=500 becomes 100.
  int q = static_cast<int>(std::clamp<uint64_t>(queryUint(c, "q").value_or(90), 1, 100));
  auto img = co_await d->screen->frame(q);
  // The image is held by pointer, so null has to be ruled out before it is dereferenced below.
  if (!img.jpeg || img.jpeg->empty()) co_return errorResponse(c.req, 500, "the screen could not be encoded");
  Response res = bytesResponse(c.req, 200, *img.jpeg, "image/jpeg");
  // Size, version and timings travel as headers, which keeps the body a plain JPEG.
  res.set("X-Screen-Version", std::to_string(img.version));
  res.set("X-Screen-Width", std::to_string(img.w));
  res.set("X-Screen-Height", std::to_string(img.h));
  res.set("X-Capture-Us", std::to_string(img.captureUs));
  res.set("X-Encode-Us", std::to_string(img.encodeUs));
  co_return res;
}

task<Response> input(Ctx& c) {
  auto d = sim().device(c.var("id"));
  if (!d) co_return errorResponse(c.req, 404, "no such device");
  auto body = bodyObject(c.req);
  if (!body) co_return errorResponse(c.req, 400, body.err.msg);
  // Only "t" is checked here; the whole object then goes to the screen as it came.
  if (str(*body, "t").empty()) co_return errorResponse(c.req, 400, "an input event needs \"t\"");
  d->screen->input(*body);
  Json j = Json::object();
  j["ok"] = true;
  co_return jsonResponse(c.req, 200, j);
}

task<Response> clipboard(Ctx& c) {
  auto d = sim().device(c.var("id"));
  if (!d) co_return errorResponse(c.req, 404, "no such device");
  auto body = bodyObject(c.req);
  if (!body) co_return errorResponse(c.req, 400, body.err.msg);
  const Json* t = member(*body, "text");
  // An empty text passes, so a test can set the clipboard to nothing; a missing or non-string
  // "text" is refused.
  if (!t || !t->is_string()) co_return errorResponse(c.req, 400, "\"text\" must be a text");
  d->clipboard = t->get<std::string>();
  // The device and its screen are each given the text; set both together or they disagree.
  d->screen->setClipboard(d->clipboard);
  Json j = Json::object();
  j["ok"] = true;
  co_return jsonResponse(c.req, 200, j);
}

task<Response> getDeviceFaults(Ctx& c) {
  auto d = sim().device(c.var("id"));
  if (!d) co_return errorResponse(c.req, 404, "no such device");
  co_return jsonResponse(c.req, 200, d->faults.toJson());
}

task<Response> setDeviceFaults(Ctx& c) {
  auto d = sim().device(c.var("id"));
  if (!d) co_return errorResponse(c.req, 404, "no such device");
  auto body = bodyObject(c.req);
  if (!body) co_return errorResponse(c.req, 400, body.err.msg);
  auto f = DeviceFaults::fromJson(*body);
  if (!f) co_return errorResponse(c.req, 400, f.err.msg);
  // Assigned only after the whole body parsed, so a bad request leaves the earlier faults in
  // force.
  d->faults = *f;
  // A sender parked on a still screen notices flooding at once.
  for (auto& conn : d->conns()) conn->wake().notifyAll();
  co_return jsonResponse(c.req, 200, d->faults.toJson());
}

task<Response> getFaults(Ctx& c) { co_return jsonResponse(c.req, 200, sim().faults.toJson()); }

task<Response> setFaults(Ctx& c) {
  auto body = bodyObject(c.req);
  if (!body) co_return errorResponse(c.req, 400, body.err.msg);
  auto f = ServiceFaults::fromJson(*body);
  if (!f) co_return errorResponse(c.req, 400, f.err.msg);
  // As in setDeviceFaults(), a body that fails to parse changes nothing. These faults belong to
  // the simulator as a whole, not to one device.
  sim().faults = *f;
  co_return jsonResponse(c.req, 200, sim().faults.toJson());
}

task<Response> relaySessions(Ctx& c) {
  Json j = Json::object();
  j["sessions"] = sim().relay.info();
  co_return jsonResponse(c.req, 200, j);
}

// The constructor of this static object stores the lambda before main() runs. The lambda must not
// capture anything, since RouteInstaller is a plain function pointer. No two patterns here fit the
// same path with the same method, so their order doesn't matter.
RouteRegistrar reg([](Router& r) {
  using http::verb;
  r.add(verb::get, "/_sim/devices", listDevices);
  r.add(verb::post, "/_sim/devices", postDevice);
  r.add(verb::get, "/_sim/devices/{id}", getDevice);
  r.add(verb::delete_, "/_sim/devices/{id}", deleteDevice);
  r.add(verb::get, "/_sim/devices/{id}/events", events);
  r.add(verb::post, "/_sim/devices/{id}/send", send);
  r.add(verb::post, "/_sim/devices/{id}/frame", frame);
  r.add(verb::get, "/_sim/devices/{id}/screen", screen);
  r.add(verb::get, "/_sim/devices/{id}/sent", sentFrames);
  r.add(verb::post, "/_sim/devices/{id}/input", input);
  r.add(verb::post, "/_sim/devices/{id}/clipboard", clipboard);
  r.add(verb::get, "/_sim/devices/{id}/faults", getDeviceFaults);
  r.add(verb::post, "/_sim/devices/{id}/faults", setDeviceFaults);
  r.add(verb::get, "/_sim/faults", getFaults);
  r.add(verb::post, "/_sim/faults", setFaults);
  r.add(verb::get, "/_sim/relay", relaySessions);
});

}  // namespace

}  // namespace orvik::sim
