/*
 * Passes messages both ways between a viewer's WebSocket and an in-process device end, with one
 * session per id. serveViewer supplies the viewer and attach supplies the end, in either order;
 * both then call maybeJoin, which acts only once the two are present and first hands over what the
 * viewer sent early. Sessions leave through finish, which takes the session out of the map, closes
 * the viewer and tells the end why.
 */
#include "sim/relay.h"

#include <algorithm>

#include "core/log.h"
#include "sim/sim.h"

namespace orvik::sim {

namespace {
constexpr size_t kEarlyLimitBytes = 1 << 20;
constexpr size_t kEarlyLimitCount = 256;
// A viewer that reads nothing while this much is queued is dropped like a dead connection.
constexpr size_t kSlowViewerBytes = 64u << 20;
constexpr auto kUnjoinedLimit = std::chrono::seconds(60);
}  // namespace

void RelaySession::toViewer(bool text, std::string data) {
  if (ended_ || !viewer_ || viewer_->closed()) return;
  // Checked before the send, so one message can carry the queue past 64 MiB; it is the next one
  // that gets the viewer dropped.
  if (viewer_->queuedBytes() > kSlowViewerBytes) {
    logLine("relay " + sid_ + ": viewer reads too slowly, dropping it");
    viewer_->closeNow();
    return;
  }
  viewer_->send(text, std::move(data));
  countForward();
}

void RelaySession::notice(const Json& msg) {
  if (ended_ || !viewer_) return;
  viewer_->send(true, dumpCompact(msg));
}

size_t RelaySession::queuedBytes() const { return viewer_ ? viewer_->queuedBytes() : 0; }

void RelaySession::closeViewer(bool abrupt) {
  if (viewer_) {
    viewer_->closeAfterQueued(abrupt);
    return;
  }
  // No viewer yet: nothing to close, the session simply ends. Posted, so the end that asked
  // is not called back from inside its own call.
  auto self = shared_from_this();
  asio::post(loop(), [self] { sim().relay.finish(self, "device left"); });
}

void RelaySession::countForward() {
  ++forwarded_;
  int n = sim().faults.relayDropAfter;
  // Zero or less turns the fault off. Both directions count, so with 3 the third message forwarded
  // either way closes the viewer.
  if (n > 0 && forwarded_ >= static_cast<uint64_t>(n) && viewer_) viewer_->closeAfterQueued(true);
}

void RelaySession::fromViewer(bool text, std::string data, int64_t atNs) {
  if (ended_) return;
  if (!end_ || !joined_) {
    // Held until the device end is there; bounded so a talkative viewer cannot grow it.
    if (early_.size() >= kEarlyLimitCount || earlyBytes_ + data.size() > kEarlyLimitBytes) return;
    earlyBytes_ += data.size();
    early_.push_back(Early{text, std::move(data), atNs});
    return;
  }
  // The local copy keeps the end alive if its handler finishes the session, since finish empties
  // end_.
  auto end = end_;
  end->onViewerMessage(text, std::move(data), atNs);
  countForward();
}

Json RelaySession::info() const {
  Json j = Json::object();
  j["sid"] = sid_;
  j["device"] = deviceId_;
  j["viewer"] = viewer_ != nullptr;
  j["joined"] = joined_;
  j["forwarded"] = forwarded_;
  j["queued_bytes"] = queuedBytes();
  return j;
}

// ---- Relay ----

std::shared_ptr<RelaySession> Relay::find(const std::string& sid) const {
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

bool Relay::viewerSlotFree(const std::string& sid) const {
  auto s = find(sid);
  if (!s) return sessions_.size() < kMaxRelaySessions;
  // viewerSeen_ is never reset, so a session takes one viewer in its whole life.
  return !s->viewerSeen_ && !s->ended_;
}

std::shared_ptr<RelaySession> Relay::obtain(const std::string& sid) {
  if (auto s = find(sid)) return s;
  if (sessions_.size() >= kMaxRelaySessions) return nullptr;
  auto s = std::make_shared<RelaySession>(sid);
  sessions_[sid] = s;
  spawn(expireUnjoined(s));
  return s;
}

bool Relay::attach(const std::shared_ptr<RelaySession>& s, const std::string& deviceId, std::shared_ptr<RelayEnd> end) {
  // The find comparison also turns away a session already removed from the map, or replaced by a
  // newer one with the same id.
  if (!s || s->end_ || s->ended_ || find(s->sid_) != s) return false;
  s->end_ = std::move(end);
  s->deviceId_ = deviceId;
  maybeJoin(s);
  return true;
}

void Relay::maybeJoin(const std::shared_ptr<RelaySession>& s) {
  if (s->joined_ || !s->viewer_ || !s->end_ || s->ended_) return;
  // Set before the callbacks, so a nested call returns at once.
  s->joined_ = true;
  Json ready = Json::object();
  ready["t"] = "relay_ready";
  ready["sid"] = s->sid_;
  s->notice(ready);
  auto end = s->end_;
  end->onViewerJoined();
  // ended_ is tested again for each message because a handler may finish the session, which also
  // clears early_.
  while (!s->early_.empty() && !s->ended_) {
    auto e = std::move(s->early_.front());
    s->early_.pop_front();
    s->earlyBytes_ -= e.data.size();
    end->onViewerMessage(e.text, std::move(e.data), e.atNs);
    s->countForward();
  }
}

void Relay::finish(const std::shared_ptr<RelaySession>& s, const std::string& why) {
  auto it = sessions_.find(s->sid_);
  // Erases only this very session; a newer one under the same id stays.
  if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  if (s->ended_ && !s->end_ && !s->viewer_) return;
  s->ended_ = true;
  s->early_.clear();
  s->earlyBytes_ = 0;
  // Both pointers are emptied before anyone is called, so a nested or repeated finish returns at
  // the check above and the end hears only once.
  auto end = std::move(s->end_);
  s->end_.reset();
  auto viewer = std::move(s->viewer_);
  s->viewer_.reset();
  if (viewer) viewer->closeAfterQueued(false);
  if (end) end->onViewerGone(why);
}

task<void> Relay::expireUnjoined(std::shared_ptr<RelaySession> s) {
  co_await sleepFor(kUnjoinedLimit);
  if (!s->joined_ && find(s->sid_) == s) finish(s, "no viewer or device joined in time");
}

task<void> Relay::serveViewer(const std::string& sid, std::shared_ptr<WsConn> ws) {
  auto s = obtain(sid);
  if (!s) {
    ws->closeNow();
    co_return;
  }
  if (s->viewerSeen_ || s->ended_) {
    ws->closeAfterQueued(false);
    co_return;
  }
  s->viewer_ = ws;
  s->viewerSeen_ = true;
  maybeJoin(s);
  std::string why = "viewer left";
  for (;;) {
    auto m = co_await ws->read();
    if (m.ec) {
      if (m.ec != websocket::error::closed) why = "relay connection ended: " + m.ec.message();
      break;
    }
    if (s->ended_) break;
    s->fromViewer(m.text, std::move(m.data), m.atNs);
  }
  ws->closeNow();
  finish(s, why);
}

Json Relay::info() const {
  std::vector<std::string> ids;
  for (auto& [k, v] : sessions_) ids.push_back(k);
  // The map has no defined order; sorting gives a stable listing.
  std::sort(ids.begin(), ids.end());
  Json arr = Json::array();
  for (auto& id : ids) arr.push_back(sessions_.at(id)->info());
  return arr;
}

void Relay::closeAll() {
  // Works on a copy because finish erases from sessions_ and would invalidate the loop's iterator.
  std::vector<std::shared_ptr<RelaySession>> all;
  for (auto& [k, v] : sessions_) all.push_back(v);
  for (auto& s : all) {
    if (s->viewer_) s->viewer_->closeNow();
    finish(s, "simulator stopping");
  }
}

}  // namespace orvik::sim
