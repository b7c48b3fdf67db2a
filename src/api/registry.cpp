// Sessions over the API: open, list, inspect and close them, the lookup every per-session
// endpoint starts with, the watcher that notices sessions ending by themselves, the feed of
// recent events and the health snapshot.
#include "api/registry.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "api/error_codes.h"
#include "api/server.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "core/units.h"
#include "viewer/session.h"

namespace orvik::api {

using viewer::Session;

// ---- records ------------------------------------------------------------------------------

Json Report::toJson() const {
  Json j = Json::object();
  j["at"] = At;
  j["kind"] = Kind;
  if (!Device.empty()) j["device"] = Device;
  if (!SID.empty()) j["sid"] = SID;
  j["text"] = Text;
  return j;
}

// The reason picks the wording: with one, the text says the connection was cut and why; without
// one, that it simply ended. The age is counted from endedAt to `now`.
std::string endedMessage(const EndedSession& e, Clock::time_point now) {
  std::string ago = durationText(now - e.endedAt);
  if (!e.reason.empty())
    return strf("その接続は %s 前に切れました: %s (sid %s)", ago.c_str(), e.reason.c_str(), e.sid.c_str());
  return strf("その接続は %s 前に終わりました (sid %s)", ago.c_str(), e.sid.c_str());
}

// ---- the registry -------------------------------------------------------------------------

void Registry::remember(const std::string& sid, Json state, std::string reason, Clock::time_point now) {
  // The wall-clock moment of `now`, for "ended_at".
  auto wall = std::chrono::system_clock::now() -
              std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - now);
  // Element references go with the session, so none given out for this sid can be looked up after
  // its end is recorded.
  refs.erase(sid);
  // erase returns 0 when the sid has already left the live map, so recording the same end twice
  // tells onLive only once, and with the count after the removal.
  if (sess.erase(sid) && onLive) onLive(sess.size());
  std::deque<EndedSession> keep;
  // Dropping the older entry of the same sid makes a second call replace the first record, so a
  // sid appears at most once. An entry aged exactly 30 minutes goes too, the same limit that list
  // applies.
  for (auto& e : ended)
    if (e.sid != sid && now - e.endedAt < kEndedKeep) keep.push_back(std::move(e));
  ended = std::move(keep);
  EndedSession e;
  e.sid = sid;
  e.state = std::move(state);
  e.endedAt = now;
  // Derived from `now` and not from the present moment: if `now` lies 10 minutes back, ended_at is
  // 10 minutes back as well, and both clocks describe the same end.
  e.endedUnix = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  e.reason = std::move(reason);
  ended.push_back(std::move(e));
  while (ended.size() > kMaxEnded) ended.pop_front();
}

// Convenience form for a session still at hand: takes its present state and the current time, then
// goes through the full form above.
void Registry::remember(const Session& s, const std::string& reason) {
  // The state map is read before the registry's lock is taken.
  remember(s.SID(), s.State(), reason, Clock::now());
}

// Returns a copy, so the caller may keep it while the deque changes. Age is not checked here;
// entries leave only when remember prunes them.
std::optional<EndedSession> Registry::findEnded(const std::string& sid) {
  for (auto& e : ended)
    if (e.sid == sid) return e;
  return std::nullopt;
}

// Builds the live and ended lists from the registry without changing it: entries past their time
// are skipped here and removed by the next remember.
Json Registry::list(Clock::time_point now) {
  Json live = Json::array();
  std::vector<Json> gone;
  {
    for (auto& [sid, s] : sess) {
      Json st = s->State();
      st["state"] = "live";
      live.push_back(sortKeys(std::move(st)));
    }
    for (auto& e : ended) {
      auto age = now - e.endedAt;
      if (age >= kEndedKeep) continue;
      // A recorded state that is not a JSON object is replaced by an empty one, since the members
      // below can only be set on an object.
      Json m = e.state.is_object() ? e.state : Json::object();
      m["state"] = "ended";
      m["ended_at"] = e.endedUnix;
      m["ended_ago_s"] = std::chrono::duration_cast<std::chrono::seconds>(age).count();
      if (!e.reason.empty()) m["error"] = e.reason;
      gone.push_back(sortKeys(std::move(m)));
    }
  }
  // Newest end first. ended_at has whole seconds, so ends within the same second compare equal and
  // the stable sort keeps them in the order they were recorded.
  std::stable_sort(gone.begin(), gone.end(), [](const Json& a, const Json& b) {
    return a["ended_at"].get<int64_t>() > b["ended_at"].get<int64_t>();
  });
  Json endedArr = Json::array();
  for (auto& m : gone) endedArr.push_back(std::move(m));
  Json out = Json::object();
  out["ended"] = std::move(endedArr);
  out["ended_count"] = out["ended"].size();
  // Must be read before live is moved into out["sessions"] below.
  out["live_count"] = live.size();
  out["note"] = kListNote;
  out["sessions"] = std::move(live);
  return out;
}

// Appends to the feed first and notifies afterwards, so a listener that reads the feed finds the
// new event in it. The oldest entries go once there are more than kMaxReports.
void Registry::report(const std::string& kind, const std::string& device, const std::string& sid,
                      const std::string& text) {
  std::function<void()> cb;
  {
    reports.push_back(Report{rfc3339Local(std::chrono::system_clock::now()), kind, device, sid, text});
    while (reports.size() > kMaxReports) reports.pop_front();
    // Copied, so the task started below has its own callback and is not affected if onChange is
    // replaced before it runs.
    cb = onChange;
  }
  // Each event starts the callback in a task of its own; the listener coalesces them.
  if (cb)
    spawn([cb]() -> task<void> {
      cb();
      co_return;
    });
}

std::vector<Report> Registry::reportsCopy() {
  return {reports.begin(), reports.end()};
}

// ---- Server operations --------------------------------------------------------------------

Server::Server() : reg(std::make_shared<Registry>()) {}
Server::~Server() = default;

static const char* kNeverText = "その接続はありません(一度も繋がっていません): ";

// Three outcomes: a live session, SessionEnded for one that is over, SessionNotFound for an id in
// neither the live map nor the ended list. An ended session whose record has been pruned therefore
// gets the not-found error.
Result<std::shared_ptr<Session>> Server::session(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    auto it = reg->sess.find(id);
    if (it != reg->sess.end()) s = it->second;
  }
  if (s) {
    if (!s->Closed()) return s;
    // Ended before its watcher looked: record it now; the watcher records it again with the
    // session's own reason and reports it.
    reg->remember(*s, "");
    return Error(ErrCode::SessionEnded, "その接続は終了しています: " + id);
  }
  if (auto e = reg->findEnded(id)) return Error(ErrCode::SessionEnded, endedMessage(*e, Clock::now()));
  return Error(ErrCode::SessionNotFound, kNeverText + id);
}

// 410 tells a client that the sid was valid once and a new session is needed; every other error
// from the lookup is 404.
int sessionStatus(const Error& e) { return e.id == ErrCode::SessionEnded ? 410 : 404; }

// NOLINTNEXTLINE(*-reference-coroutine-parameters): awaited at once by the routes
task<std::shared_ptr<Session>> Server::find(Request& req, Response& res) {
  auto s = session(req.pathValue("sid"));
  // On failure the error response is written here and null is returned, so a handler that gets
  // null must return without writing anything more.
  if (s) co_return std::move(*s);
  writeError(res, sessionStatus(s.err), s.err);
  co_return nullptr;
}

// The health body, also available without HTTP. It tells whether a controller key is set, but not
// the key itself.
Json Server::Snapshot() {
  size_t n = 0;
  std::vector<std::string> devices;
  {
    n = reg->sess.size();
    for (auto& [sid, s] : reg->sess) {
      // The state map's "device" is the device id the session was opened with.
      const std::string& d = s->options().Device;
      // Sessions without a device id are skipped and duplicates stay, so two sessions on one
      // device list it twice, and "sessions" can be larger than the device list.
      if (!d.empty()) devices.push_back(d);
    }
  }
  std::sort(devices.begin(), devices.end());
  Json devs = Json::array();
  for (auto& d : devices) devs.push_back(d);
  Json recent = Json::array();
  for (auto& r : reg->reportsCopy()) recent.push_back(r.toJson());
  Json j = Json::object();
  j["controller_key"] = Key.has_value();
  j["devices"] = std::move(devs);
  j["name"] = Name;
  j["ocr"] = OCR.Available();
  j["ok"] = true;
  j["recent"] = std::move(recent);
  j["server"] = ServerURL;
  j["sessions"] = n;
  j["version"] = Version;
  return j;
}

void Server::OnChange(std::function<void()> cb) {
  // There is one listener; setting another replaces the one before.
  reg->onChange = std::move(cb);
}

task<void> Server::CloseAll() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    // Emptied in one step before the first suspension. While Close is awaited, watchers may run
    // and erase from reg->sess, which must not disturb the loop over this private copy.
    all.swap(reg->sess);
  }
  for (auto& [sid, s] : all) co_await s->Close();
}

void Server::Report(const std::string& kind, const std::string& device, const std::string& sid,
                    const std::string& text) {
  reg->report(kind, device, sid, text);
}

// ---- the watcher --------------------------------------------------------------------------

// Polls the session every 2 s until it has ended, then records and reports the end. Holds the
// registry, not the Server, so it may outlive the Server at shutdown without harm.
static task<void> watch(std::shared_ptr<Registry> reg, std::shared_ptr<Session> s, std::string device) {
  const auto every = seam("WATCH", std::chrono::seconds(2));
  while (!s->Closed()) co_await sleepFor(every);
  // Read only after the session has closed, so an error set by its ending is in the map. The
  // reason is copied out before the map is moved into remember.
  Json st = s->State();
  std::string reason;
  if (auto it = st.find("error"); it != st.end() && it->is_string()) reason = it->get<std::string>();
  // Recorded before it is reported, so a listener woken by the report already finds the session
  // among the ended. This replaces an entry made earlier with an empty reason by session() or
  // closeSession().
  reg->remember(s->SID(), std::move(st), reason, Clock::now());
  if (!reason.empty()) reg->report("failed", device, s->SID(), reason);
  else reg->report("closed", device, s->SID(), "切れました");
}

// ---- endpoints ----------------------------------------------------------------------------

H health(Server& srv, Request&, Response& res) {
  writeJSON(res, srv.Snapshot());
  co_return;
}

// Looks the device up, refuses one that is offline, then connects, registers the session and
// starts its watcher. On a refusal the session pointer stays null, and status and err say why;
// each refusal is also reported as "failed".
task<Opened> Server::openSession(OpenReq o) {
  Opened out;
  // Captures out by reference and moves it away, so it may be called only as the last step, in a
  // co_return.
  auto refuse = [&out](int status, Error e) {
    out.status = status;
    out.err = std::move(e);
    return std::move(out);
  };
  // The default has to be filled in before the SameService check below, so that a request naming
  // no server counts as one for the configured service and gets its token.
  if (o.server.empty()) o.server = ServerURL;
  if (o.name.empty()) o.name = Name;
  // The organisation token is a credential for the configured service only: a caller who names
  // another service reaches it without one.
  std::string org = viewer::SameService(o.server, ServerURL) ? Org : std::string();

  auto info = co_await viewer::LookupDevice(o.server, o.device, org);
  if (!info) {
    Report("failed", o.device, "", "端末を確かめられません: " + info.err.msg);
    // a failed request's own text (network, JSON)
    co_return refuse(400, info.err.as(errorCodeOf(400, info.err, ErrCode::BadRequest)));
  }
  // Answered with 409 from the lookup alone, without trying to connect.
  if (!info->Online) {
    std::string label = info->Name.empty() ? o.device : info->Name;
    std::string text = label + " はオフラインです";
    Report("failed", o.device, "", text);
    co_return refuse(409, Error(ErrCode::DeviceOffline, text));
  }

  viewer::Options opt;
  opt.Server = o.server;
  opt.Device = o.device;
  opt.Passcode = std::move(o.passcode);
  opt.Key = Key;
  opt.Name = o.name;
  // The filtered token, not the Org member: it is empty when the request names another service.
  opt.OrgToken = org;
  opt.Monitor = o.monitor;
  // fps and quality are read as 64-bit numbers, and clampInt brings them into the range of the
  // option's int.
  opt.FPS = clampInt(o.fps);
  opt.Scale = o.scale;
  opt.Quality = clampInt(o.quality);
  auto made = co_await Session::New(std::move(opt));
  if (!made) {
    Report("failed", o.device, "", "繋げません: " + made.err.msg);
    co_return refuse(502, made.err.as(errorCodeOf(502, made.err, ErrCode::DeviceError)));
  }
  std::shared_ptr<Session> s = std::move(*made);
  // Registered before onLive and the report, so whoever they wake sees the new session in the
  // count and the list.
  reg->sess[s->SID()] = s;
  if (reg->onLive) reg->onLive(reg->sess.size());
  Report("open", o.device, s->SID(), "繋ぎました");
  spawn(watch(reg, s, o.device));
  // Moved last, because the registry, the report and the watcher above still needed s; the map and
  // the watcher hold shares of their own.
  out.session = std::move(s);
  co_return out;
}

// NOLINTNEXTLINE(*-reference-coroutine-parameters): a route handler, awaited at once by the router
H open(Server& srv, Request& req, Response& res) {
  OpenReq o;
  auto err = decodeInto(req, [&](Reader& r) {
    r.text("server", o.server)
        .text("device", o.device)
        .text("passcode", o.passcode)
        .text("name", o.name)
        .text("monitor", o.monitor)
        .int64("fps", o.fps)
        .number("scale", o.scale)
        .int64("quality", o.quality);
  });
  if (err) {
    writeError(res, 400, err);
    co_return;
  }
  auto opened = co_await srv.openSession(std::move(o));
  // The null session is what marks a refusal; status and err have meaning only then.
  if (!opened.session) {
    writeError(res, opened.status, opened.err);
    co_return;
  }
  writeJSON(res, opened.session->State());
}

H list(Server& srv, Request&, Response& res) {
  writeJSON(res, srv.reg->list(Clock::now()));
  co_return;
}

H state(Server& srv, Request& req, Response& res) {
  auto s = co_await srv.find(req, res);
  // find has already written the 404 or 410.
  if (!s) co_return;
  writeJSON(res, s->State());
}

// Closes a live session, or gives the same errors as session() for an ended or unknown sid. It
// does not look at Closed(), so a session that ended by itself but is still in the live map is
// closed with success, not 410.
task<Error> Server::closeSession(std::string id) {
  std::shared_ptr<Session> s;
  {
    auto it = reg->sess.find(id);
    // Takes a share of its own: the map entry may be erased while Close is awaited, and the
    // session must outlive that.
    if (it != reg->sess.end()) s = it->second;
  }
  if (s) {
    co_await s->Close();
    // After Close, so the recorded state is the one at the end. Once this has run, closing the
    // same sid again finds the ended entry and gets 410.
    reg->remember(*s, "");
    co_return Error();
  }
  if (auto e = reg->findEnded(id)) co_return Error(ErrCode::SessionEnded, endedMessage(*e, Clock::now()));
  co_return Error(ErrCode::SessionNotFound, kNeverText + id);
}

// NOLINTNEXTLINE(*-reference-coroutine-parameters): a route handler, awaited at once by the router
H close(Server& srv, Request& req, Response& res) {
  // An empty Error means success and tests false, so the body runs only on a failure.
  if (auto e = co_await srv.closeSession(req.pathValue("sid"))) {
    writeError(res, sessionStatus(e), e);
    co_return;
  }
  Json ok = Json::object();
  ok["ok"] = true;
  writeJSON(res, ok);
}

}  // namespace orvik::api
