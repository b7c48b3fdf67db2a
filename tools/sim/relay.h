#pragma once
// The relay of the remote-access service. A relay session (one id) joins a viewer's WebSocket
// (/ws/relay?sid=…&role=viewer) with the device's end of that session. The device end is an
// in-process RelayEnd (the simulated device), attached when the viewer's signalling asks for the
// device; either side may arrive first. Messages pass unchanged and in order: the viewer's are
// handed to the end in the order read, the end's are queued on the viewer's connection.
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "sim/http.h"

namespace orvik::sim {

// What sits at the device's end of a relay session.
class RelayEnd {
 public:
  virtual ~RelayEnd() = default;
  // The viewer is connected (called once, after both ends are present).
  virtual void onViewerJoined() = 0;
  // One message from the viewer, exactly as read, with the time the read completed.
  virtual void onViewerMessage(bool text, std::string data, int64_t atNs) = 0;
  // The session is over (viewer left, relay dropped, or no viewer came); called once.
  virtual void onViewerGone(const std::string& why) = 0;
};

class RelaySession : public std::enable_shared_from_this<RelaySession> {
 public:
  explicit RelaySession(std::string sid) : sid_(std::move(sid)) {}
  const std::string& sid() const { return sid_; }
  const std::string& deviceId() const { return deviceId_; }
  bool hasViewer() const { return viewer_ != nullptr; }
  bool hasEnd() const { return end_ != nullptr; }
  bool ended() const { return ended_; }
  uint64_t forwarded() const { return forwarded_; }

  // From the device end to the viewer. Counts toward the relay_drop_after fault.
  void toViewer(bool text, std::string data);
  // A notice of the relay itself (not counted, not from the device).
  void notice(const Json& msg);
  size_t queuedBytes() const;
  // The viewer's connection (nullptr without one); holding it keeps its notifiers alive.
  std::shared_ptr<WsConn> viewerConn() const { return viewer_; }
  // The device end leaves: the viewer's connection is closed after what is queued.
  void closeViewer(bool abrupt);
  Json info() const;

 private:
  friend class Relay;
  void fromViewer(bool text, std::string data, int64_t atNs);
  void countForward();
  std::string sid_;
  std::string deviceId_;
  std::shared_ptr<WsConn> viewer_;
  std::shared_ptr<RelayEnd> end_;
  struct Early {
    bool text;
    std::string data;
    int64_t atNs;
  };
  std::deque<Early> early_;  // viewer messages before the device end attached
  size_t earlyBytes_ = 0;
  uint64_t forwarded_ = 0;
  bool joined_ = false;
  bool ended_ = false;
  bool viewerSeen_ = false;
};

class Relay {
 public:
  // The session of that id, made when it does not exist yet; nullptr when the relay is full.
  std::shared_ptr<RelaySession> obtain(const std::string& sid);
  // Brings an end onto a session. False when the session already has an end or has ended.
  bool attach(const std::shared_ptr<RelaySession>& s, const std::string& deviceId, std::shared_ptr<RelayEnd> end);
  // Runs a viewer's relay connection until it ends.
  task<void> serveViewer(const std::string& sid, std::shared_ptr<WsConn> ws);
  // True when a viewer could join session sid now (for refusing the handshake early).
  bool viewerSlotFree(const std::string& sid) const;
  std::shared_ptr<RelaySession> find(const std::string& sid) const;
  Json info() const;
  size_t size() const { return sessions_.size(); }
  void closeAll();
  // Ends a session: the viewer's connection is closed and the end told, once.
  void finish(const std::shared_ptr<RelaySession>& s, const std::string& why);

 private:
  void maybeJoin(const std::shared_ptr<RelaySession>& s);
  task<void> expireUnjoined(std::shared_ptr<RelaySession> s);
  std::unordered_map<std::string, std::shared_ptr<RelaySession>> sessions_;
};

// Limits of the relay.
inline constexpr size_t kMaxRelaySessions = 2000;
inline constexpr size_t kRelayReadLimit = 8 * 1024 * 1024 + 1024;

}  // namespace orvik::sim
