#pragma once
// The registry of live and recently ended sessions, and the small feed of recent events.
//
// Everything that touches a Session runs on loop(); the two mutexes exist because the
// snapshot and the event feed are also read by the bridge, which may call from its own tasks,
// and they keep the rule "the feed's lock is never held together with the registry's".
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/element_refs.h"
#include "core/async.h"
#include "core/json.h"

namespace orvik::viewer {
class Session;
}

namespace orvik::api {

// One entry of the recent-event feed.
struct Report {
  std::string At;      // local time, RFC 3339 with whole seconds and the zone offset
  std::string Kind;    // "open", "failed" or "closed"
  std::string Device;  // left out of the JSON when empty
  std::string SID;     // left out of the JSON when empty
  std::string Text;
  Json toJson() const;
};

// One session that has ended.
struct EndedSession {
  std::string sid;
  Json state;                    // the session's state map when the end was recorded
  Clock::time_point endedAt{};   // for ages
  int64_t endedUnix = 0;         // the same moment as Unix seconds, for "ended_at"
  std::string reason;            // empty when it ended without a failure
};

inline constexpr size_t kMaxEnded = 50;
inline constexpr size_t kMaxReports = 50;
inline constexpr Clock::duration kEndedKeep = std::chrono::minutes(30);
inline constexpr const char* kListNote =
    "sessions は現在の接続。直前に終わったものは ended にあります(30分保持)。両方 0 のときだけ「一度も繋いでいない」です。";

// Live and ended sessions and the event reports. Used on the loop thread only (handlers, the
// bridge's in-process calls and session end callbacks all run there), so it takes no locks.
struct Registry {
  std::map<std::string, std::shared_ptr<viewer::Session>> sess;
  std::deque<EndedSession> ended;  // oldest first

  std::deque<Report> reports;  // oldest first
  std::function<void()> onChange;
  // Told the number of live sessions whenever one opens or ends (recognition stays warm while
  // any is open).
  std::function<void(size_t)> onLive;
  // The element references given out per live session (dropped when the session ends).
  std::map<std::string, ElementRefs> refs;

  // Records an end: drops the id from the live map, prunes entries older than 30 minutes
  // and appends the new one, keeping at most 50. `now` is a parameter so the age rules can
  // be exercised without waiting half an hour.
  void remember(const std::string& sid, Json state, std::string reason, Clock::time_point now);
  void remember(const viewer::Session& s, const std::string& reason);
  std::optional<EndedSession> findEnded(const std::string& sid);
  // The body of GET /sessions.
  Json list(Clock::time_point now);

  void report(const std::string& kind, const std::string& device, const std::string& sid, const std::string& text);
  std::vector<Report> reportsCopy();
};

// The 410 text for an ended entry.
std::string endedMessage(const EndedSession& e, Clock::time_point now);

}  // namespace orvik::api
