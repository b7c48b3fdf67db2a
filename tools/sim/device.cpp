/*
 * Plays a remotely controlled machine toward its viewers. Sim::relayRequest pairs a relay session
 * with a DeviceConn; a plain-text challenge goes out when the viewer joins, checkAuth derives
 * session keys and checks a proof, and authOk switches to sealed messages and starts the picture
 * loop. Screen changes enter through Device::onScreen, which wakes that loop. Sessions share their
 * Device's permissions, clipboard, failure count and lockout. A Device refers to its sessions
 * weakly while each session owns a strong reference to the Device, so coroutines must keep their
 * session alive themselves. Sessions end through DeviceConn::stop.
 */
#include "sim/device.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>

#include "core/image.h"
#include "core/log.h"
#include "core/text.h"
#include "sim/sim.h"
#include "sim/x11_source.h"

namespace orvik::sim {

namespace {

// Video waits while this much is queued for a viewer, so a slow viewer slows the stream
// instead of growing memory.
constexpr size_t kVideoQueueLimit = 4u << 20;
// JPEG quality of stills, used for the grab and again when an enlarged still is re-encoded. The
// viewer's "quality" message affects only the stream.
constexpr int kStillQuality = 90;

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1) {
    logLine("rand: random source failed");
  }
  return s;
}

std::string b64(std::string_view s) { return b64Encode(s.data(), s.size()); }

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// Always yields an object, even for an empty list. If a key is repeated, the last value wins.
Json obj(std::initializer_list<std::pair<const char*, Json>> items) {
  Json j = Json::object();
  for (auto& [k, v] : items) j[k] = v;
  return j;
}

// Accepts 1 to 64 characters. The cast to unsigned char is needed because isalnum is undefined for
// negative values, which bytes above 127 can be where char is signed.
bool validId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Switches are on when true or a non-zero number.
Result<bool> switchValue(const Json& v, const std::string& key) {
  // Null counts as off, so a fault can be cleared with null as well as with false or 0.
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return Error("fault \"" + key + "\" must be a boolean");
}

}  // namespace

// ---- records ----

Json Perm::toJson() const { return obj({{"input", input}, {"clip", clip}, {"files", files}}); }

// A permission that is not mentioned is granted: {"input": false} turns off input and leaves clip
// and files on.
Perm Perm::fromJson(const Json& j) {
  Perm p;
  p.input = boolOr(j, "input", true);
  p.clip = boolOr(j, "clip", true);
  p.files = boolOr(j, "files", true);
  return p;
}

Json DeviceConfig::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["platform"] = platform;
  j["online"] = online;
  j["version"] = version;
  j["passcode"] = passcode;
  j["keys"] = keys;
  j["w"] = w;
  j["h"] = h;
  j["iters"] = iters;
  j["max_attempts"] = maxAttempts;
  j["retry_sec"] = retrySec;
  j["fps"] = fps;
  j["part_size"] = partSize;
  j["quality"] = quality;
  j["stats_sec"] = statsSec;
  if (monitors) j["monitors"] = *monitors;
  if (peers) j["peers"] = *peers;
  j["perm"] = perm.toJson();
  j["h264"] = h264;
  j["h264_always"] = h264Always;
  j["still_scale"] = stillScale;
  j["first_seq"] = firstSeq;
  j["steady"] = steady;
  if (!x11.empty()) {
    j["x11"] = x11;
    j["xauthority"] = xauthority;
  }
  return j;
}

// Reads the members into a config that already holds the defaults, then checks ranges. Code
// further down relies on these limits, for example when it narrows image sizes and sequence
// numbers to the width of the header fields.
Result<DeviceConfig> DeviceConfig::fromJson(const Json& j) {
  if (!j.is_object()) return Error("a device is a JSON object");
  DeviceConfig c;
  c.name = "";
  // Members read raw can be told apart as absent, null or present. For "name" this separates an
  // explicit empty string, which is kept, from no name at all.
  std::optional<Json> mon, peers, perm, name;
  Reader r(j);
  r.text("id", c.id)
      .raw("name", name)
      .text("name", c.name)
      .text("platform", c.platform)
      .boolean("online", c.online)
      .text("version", c.version)
      .text("passcode", c.passcode)
      .textList("keys", c.keys)
      .int32("w", c.w)
      .int32("h", c.h)
      .int32("iters", c.iters)
      .int32("max_attempts", c.maxAttempts)
      .int32("retry_sec", c.retrySec)
      .int32("fps", c.fps)
      .int32("part_size", c.partSize)
      .int32("quality", c.quality)
      .int32("stats_sec", c.statsSec)
      .boolean("h264", c.h264)
      .boolean("h264_always", c.h264Always)
      .int32("still_scale", c.stillScale)
      .int64("first_seq", c.firstSeq)
      .boolean("steady", c.steady)
      .text("x11", c.x11)
      .text("xauthority", c.xauthority)
      .raw("monitors", mon)
      .raw("peers", peers)
      .raw("perm", perm);
  if (!r.ok()) return r.error();
  if (!validId(c.id)) return Error("\"id\" must be 1 to 64 letters, digits, - or _");
  // Device "42" without a name becomes "Sim Device 42".
  if (!name) c.name = "Sim Device " + c.id;
  if (!c.x11.empty()) {
    if (!validX11Display(c.x11)) return Error("\"x11\" must be a local X display such as \":1\"");
    // A real X desktop is a Linux device unless told otherwise.
    if (!j.contains("platform")) c.platform = "linux";
  }
  if (c.xauthority.size() > 4096) return Error("\"xauthority\" is too long");
  // Image headers carry width and height in 16 bits. The largest screen at the largest still_scale
  // gives 4096 * 4 = 16384, which still fits.
  if (c.w < 64 || c.h < 64 || c.w > 4096 || c.h > 4096) return Error("\"w\" and \"h\" must be 64 to 4096");
  if (c.iters < 1 || c.iters > 10000000) return Error("\"iters\" must be 1 to 10000000");
  if (c.maxAttempts < 1 || c.maxAttempts > 1000) return Error("\"max_attempts\" must be 1 to 1000");
  if (c.retrySec < 0) return Error("\"retry_sec\" must not be negative");
  if (c.fps < 1 || c.fps > 120) return Error("\"fps\" must be 1 to 120");
  if (c.partSize < 1 || c.partSize > (4 << 20)) return Error("\"part_size\" must be 1 to 4194304");
  if (c.quality < 1 || c.quality > 100) return Error("\"quality\" must be 1 to 100");
  if (c.statsSec < 0) return Error("\"stats_sec\" must not be negative");
  if (c.stillScale < 1 || c.stillScale > 4) return Error("\"still_scale\" must be 1 to 4");
  // The sequence number is an unsigned 32-bit field in the image header, and DeviceConn casts this
  // value to that width.
  if (c.firstSeq < 0 || c.firstSeq > 4294967295LL) return Error("\"first_seq\" must be 0 to 4294967295");
  for (auto& k : c.keys) {
    // Checking the decoded length here means checkAuth compares and verifies only against
    // well-formed 32-byte keys.
    auto b = b64Decode(k);
    if (!b || b->size() != 32) return Error("each of \"keys\" must be a 32-byte Ed25519 public key in standard Base64");
  }
  // For monitors, peers and perm alike, null means the same as leaving the member out.
  if (mon && !mon->is_null()) {
    if (!mon->is_array()) return Error("\"monitors\" must be an array");
    c.monitors = *mon;
  }
  if (peers && !peers->is_null()) {
    if (!peers->is_array()) return Error("\"peers\" must be an array");
    c.peers = *peers;
  }
  if (perm && !perm->is_null()) {
    if (!perm->is_object()) return Error("\"perm\" must be an object");
    c.perm = Perm::fromJson(*perm);
  }
  return c;
}

Json DeviceFaults::toJson() const {
  return obj({{"silent", silent},
              {"flood_partials", floodPartials},
              {"no_still", noStill},
              {"no_elements", noElements},
              {"no_clip", noClip},
              {"withhold_keyframes", withholdKeyframes}});
}

// Starts from a fresh object, so a fault that is not named returns to its default rather than
// keeping its current state. `j` must be an object, since key() is not defined for other JSON
// values. An unknown name rejects the whole request.
Result<DeviceFaults> DeviceFaults::fromJson(const Json& j) {
  DeviceFaults f;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto v = switchValue(it.value(), it.key());
    if (!v) return v.err;
    const std::string& k = it.key();
    if (k == "silent") f.silent = *v;
    else if (k == "flood_partials") f.floodPartials = *v;
    else if (k == "no_still") f.noStill = *v;
    else if (k == "no_elements") f.noElements = *v;
    else if (k == "no_clip") f.noClip = *v;
    else if (k == "withhold_keyframes") f.withholdKeyframes = *v;
    else return Error("unknown device fault \"" + k + "\"");
  }
  return f;
}

// ---- event log ----

void EventLog::add(int64_t atNs, const std::string& sid, const char* kind, Json msg, Json extra) {
  Json j = Json::object();
  // Numbers are consecutive and entries leave only at the front, so the ring never has gaps.
  // since() depends on that to turn a number into an index.
  j["n"] = next_;
  j["at_ns"] = atNs;
  j["sid"] = sid;
  j["kind"] = kind;
  j["msg"] = std::move(msg);
  // Extra members are merged in last and therefore replace a standard member of the same name.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = std::move(it.value());
  // The number and session id are kept beside the JSON so that filtering need not look inside it.
  ring_.push_back(Entry{next_, sid, std::move(j)});
  ++next_;
  while (ring_.size() > kMax) ring_.pop_front();
  added_.notifyAll();
}

bool EventLog::hasFrom(uint64_t since, const std::string& sid) const {
  // The newest entry settles the common case: if even that is older than `since`, there is nothing
  // to find.
  if (ring_.empty() || ring_.back().n < since) return false;
  if (sid.empty()) return true;
  // Walks back from the newest entry and stops at the first one below `since`, so old history is
  // not scanned.
  for (auto it = ring_.rbegin(); it != ring_.rend() && it->n >= since; ++it)
    if (it->sid == sid) return true;
  return false;
}

Json EventLog::since(uint64_t since, const std::string& sid, size_t limit) const {
  Json out = Json::object();
  Json arr = Json::array();
  uint64_t next = next_;
  size_t start = 0;
  // With entries 100 to 199 in the ring, since 130 starts at index 30. A `since` beyond the end is
  // cut to the ring size and returns nothing; one before the front starts at index 0.
  if (!ring_.empty() && since > ring_.front().n) start = static_cast<size_t>(std::min<uint64_t>(since - ring_.front().n, ring_.size()));
  for (size_t i = start; i < ring_.size(); i++) {
    const auto& e = ring_[i];
    if (!sid.empty() && e.sid != sid) continue;
    if (arr.size() >= limit) {
      // When the limit is reached, `next` is the first matching event that was not returned, so
      // the next call resumes there. Otherwise it is the number the next added event will get.
      next = e.n;
      break;
    }
    arr.push_back(e.j);
  }
  out["events"] = std::move(arr);
  out["next"] = next;
  // Tells the reader how many entries have already left the ring: since 40 with the front at 100
  // reports 60. The session filter plays no part in this count.
  if (!ring_.empty() && since < ring_.front().n) out["dropped"] = ring_.front().n - since;
  return out;
}

// ---- device ----

Result<std::shared_ptr<Device>> Device::make(DeviceConfig cfg) {
  if (cfg.x11.empty()) return create(std::move(cfg));
  auto src = openX11Source(cfg.x11, cfg.xauthority);
  if (!src) return src.err;
  // With a real display, its size replaces the configured one, so the monitor list and the
  // ScreenConfig built in create() agree with the source.
  cfg.w = (*src)->width();
  cfg.h = (*src)->height();
  return create(std::move(cfg), *src);
}

std::shared_ptr<Device> Device::create(DeviceConfig cfg, std::shared_ptr<ScreenSource> source) {
  std::shared_ptr<Device> d(new Device());
  d->cfg = std::move(cfg);
  // Chosen once per Device and sent in every challenge, so the key derived from it can be kept in
  // fixedKey and reused between sessions.
  d->fixedSalt = randomBytes(16);
  // The Device owns the screen and the screen owns the callback. A strong reference in the
  // callback would form a cycle that never frees either.
  std::weak_ptr<Device> weak = d;
  ScreenConfig sc;
  sc.width = d->cfg.w;
  sc.height = d->cfg.h;
  sc.platform = d->cfg.platform;
  sc.name = d->cfg.name;
  d->screen = HostScreen::create(
      sc, [weak](const HostScreen::State& s) {
        if (auto dev = weak.lock()) dev->onScreen(s);
      },
      std::move(source));
  return d;
}

Device::~Device() = default;

std::shared_ptr<DeviceConn> Device::newConn(const std::string& sid) {
  auto c = std::make_shared<DeviceConn>(shared_from_this(), sid, randomHex(16));
  // The list holds weak references only. Whoever calls this must keep the returned pointer, or the
  // session disappears.
  conns_.push_back(c);
  return c;
}

void Device::forget(const DeviceConn* c) {
  conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                              [&](const std::weak_ptr<DeviceConn>& w) {
                                auto p = w.lock();
                                // Entries whose session has already been destroyed are cleared
                                // away in the same pass.
                                return !p || p.get() == c;
                              }),
               conns_.end());
}

// Returns a snapshot of strong references to sessions that have not stopped. Callers can close
// sessions while looping over it, although stop() removes them from conns_ through forget().
std::vector<std::shared_ptr<DeviceConn>> Device::conns() const {
  std::vector<std::shared_ptr<DeviceConn>> out;
  for (auto& w : conns_)
    if (auto p = w.lock(); p && !p->stopped()) out.push_back(p);
  return out;
}

int Device::broadcastCtrl(const Json& msg) {
  // The device's own enforcement follows the permissions it announces.
  if (str(msg, "t") == "perm") cfg.perm = Perm::fromJson(msg);
  int n = 0;
  for (auto& c : conns())
    if (c->authed()) {
      c->sendCtrl(msg);
      ++n;
    }
  return n;
}

int Device::broadcastRaw(const std::string& text, bool plain) {
  int n = 0;
  for (auto& c : conns())
    if (c->authed()) {
      // Plain text goes out unencrypted. The sealed form uses kind 1, the control kind, but the
      // text is not checked, so it need not be valid JSON.
      if (plain) c->sendPlainText(text);
      else c->sendSealed(1, text);
      ++n;
    }
  return n;
}

int Device::forceFrame() {
  int n = 0;
  for (auto& c : conns())
    if (c->authed()) {
      c->requestFrame();
      ++n;
    }
  return n;
}

void Device::closeAll() {
  for (auto& c : conns()) c->leave();
}

Json Device::peersFor(const DeviceConn* self) const {
  // A configured list is returned as it stands, whoever asks.
  if (cfg.peers) return *cfg.peers;
  Json arr = Json::array();
  for (auto& c : conns()) {
    if (!c->authed()) continue;
    Json p = Json::object();
    p["name"] = c->viewerName();
    p["id"] = c->id();
    p["since"] = c->since();
    // This flag depends on the recipient, which is why the list is built anew for each viewer
    // instead of once per broadcast.
    p["self"] = c.get() == self;
    p["input"] = cfg.perm.input;
    arr.push_back(std::move(p));
  }
  return arr;
}

void Device::peersChanged() {
  // With a configured list, viewers coming and going changes nothing that could be announced.
  if (cfg.peers) return;
  for (auto& c : conns())
    if (c->authed()) c->sendCtrl(obj({{"t", "peers"}, {"peers", peersFor(c.get())}}));
}

Json Device::monitors() const {
  if (cfg.monitors) return *cfg.monitors;
  Json m = Json::object();
  m["id"] = 0;
  m["name"] = "Display 1";
  m["w"] = cfg.w;
  m["h"] = cfg.h;
  m["primary"] = true;
  return Json::array({m});
}

Json Device::info() const {
  Json j = cfg.toJson();
  auto cs = conns();
  Json viewers = Json::array();
  for (auto& c : cs) viewers.push_back(c->info());
  j["viewers"] = std::move(viewers);
  j["faults"] = faults.toJson();
  j["clipboard"] = clipboard;
  Json sc = Json::object();
  sc["version"] = screenState.version;
  sc["cursor"] = obj({{"x", screenState.x}, {"y", screenState.y}, {"shape", screenState.shape}});
  j["screen"] = std::move(sc);
  // The cast cuts fractions off and the 1 is added back, so a lock with 2.4 seconds left shows 3.
  // While the lock lasts, the value is never 0.
  j["locked_sec"] = lockedUntil > Clock::now()
                        ? std::chrono::duration_cast<std::chrono::seconds>(lockedUntil - Clock::now()).count() + 1
                        : 0;
  j["failures"] = failures;
  j["events_next"] = events.next();
  return j;
}

void Device::record(int64_t atNs, const std::string& sid, const char* kind, Json msg, Json extra) {
  events.add(atNs, sid, kind, std::move(msg), std::move(extra));
}

void Device::onScreen(const HostScreen::State& s) {
  bool versionChanged = s.version != screenState.version;
  // Stored before the notification, so a picture loop that wakes up compares against the new
  // version.
  screenState = s;
  if (versionChanged) screenChanged.notifyAll();
  for (auto& c : conns()) {
    // Each viewer remembers the last shape it was sent. A pointer that moves without changing
    // shape causes no message here.
    if (!c->authed() || c->lastShape_ == s.shape) continue;
    c->lastShape_ = s.shape;
    c->sendCtrl(obj({{"t", "cursor"}, {"x", s.x}, {"y", s.y}, {"shape", s.shape}}));
  }
}

// ---- one viewer ----

DeviceConn::DeviceConn(std::shared_ptr<Device> dev, std::string sid, std::string id)
    : dev_(std::move(dev)), sid_(std::move(sid)), id_(std::move(id)) {
  // Only starting values: a viewer can change its own frame rate and quality later without
  // affecting other sessions.
  fps_ = dev_->cfg.fps;
  quality_ = dev_->cfg.quality;
  seq_ = static_cast<uint32_t>(dev_->cfg.firstSeq);
}

DeviceConn::~DeviceConn() = default;

Json DeviceConn::info() const {
  Json j = Json::object();
  j["id"] = id_;
  j["sid"] = sid_;
  j["authed"] = authed_;
  j["vname"] = vname_;
  j["h264"] = viewerH264_;
  j["video"] = video_ ? video_->name() : "";
  j["fps"] = fps_;
  j["quality"] = quality_;
  j["scale"] = scale_;
  j["select"] = obj({{"mode", selMode_}, {"id", selId_}});
  // seq_ is the number the next image will get. The cast keeps the subtraction in 32 bits, so
  // before the first image of a session starting at 0 this shows 4294967295.
  j["seq"] = uint32_t(seq_ - 1);  // the last image's
  j["frames"] = framesSent_;
  j["last_frame_ns"] = lastFrameNs_;
  j["sent"] = sendCtr_;
  return j;
}

// Opens the handshake with a new key pair, nonce and salt for this session. Only after the
// challenge has gone out is challenged_ set, and onPlain ignores an "auth" until then.
void DeviceConn::onViewerJoined() {
  if (stopped()) return;
  since_ = unixNow();
  dev_->record(monoNs(), sid_, "conn", obj({{"t", "join"}}));
  // A silent device records the join but never sends a challenge, so no login can follow.
  if (dev_->faults.silent) return;
  auto kp = p256Generate();
  if (!kp) {
    logLine("device " + dev_->cfg.id + ": " + kp.err.msg);
    leave();
    return;
  }
  eph_ = std::move(*kp);
  // The encoded text is kept because the transcript in checkAuth contains exactly the characters
  // that were sent.
  hostPub_ = b64(eph_->pub65);
  nonce_ = randomBytes(32);
  autoSalt_ = randomBytes(16);
  Json ch = Json::object();
  ch["t"] = "challenge";
  ch["host_pub"] = hostPub_;
  ch["nonce"] = b64(nonce_);
  ch["iters"] = dev_->cfg.iters;
  ch["auto_salt"] = b64(autoSalt_);
  ch["fixed_salt"] = b64(dev_->fixedSalt);
  sendPlain(ch);
  challenged_ = true;
}

void DeviceConn::onViewerMessage(bool text, std::string data, int64_t atNs) {
  if (stopped()) return;
  // The frame type decides the path: binary frames are sealed messages, text frames are plain
  // JSON.
  if (!text) {
    onSealed(data, atNs);
    return;
  }
  auto j = parseJson(data);
  if (!j || !j->is_object()) {
    dev_->record(atNs, sid_, "plain", obj({{"raw", data}}));
    return;
  }
  dev_->record(atNs, sid_, "plain", *j);
  onPlain(*j, atNs);
}

void DeviceConn::onSealed(std::string_view data, int64_t atNs) {
  // 28 bytes is the least a sealed message can have: 12 of nonce and 16 of GCM tag, with no
  // content.
  if (data.size() < 28) {
    dev_->record(atNs, sid_, "drop", obj({{"why", "short"}, {"bytes", data.size()}}));
    return;
  }
  const auto* b = reinterpret_cast<const uint8_t*>(data.data());
  uint64_t ctr = 0;
  // The last 8 nonce bytes hold a big-endian counter; ending in 01 02 after zeros it reads 258.
  // The first 4 bytes are expected to be zero, and the whole nonce is logged when they are not.
  for (int i = 4; i < 12; i++) ctr = (ctr << 8) | b[i];
  Json extra = Json::object();
  extra["ctr"] = ctr;
  if (b[0] || b[1] || b[2] || b[3]) extra["nonce"] = hexLower(b, 12);
  if (!opener_) {
    dev_->record(atNs, sid_, "drop", obj({{"why", "not keyed"}, {"bytes", data.size()}}), extra);
    return;
  }
  auto pt = opener_->open(data);
  if (!pt) {
    dev_->record(atNs, sid_, "drop", obj({{"why", "open failed"}, {"bytes", data.size()}}), extra);
    return;
  }
  // The plaintext begins with a kind byte and a flag byte. Kind 1 is control, 2 is video and 3 is
  // input; video is only recorded by size.
  if (pt->size() < 2) {
    dev_->record(atNs, sid_, "drop", obj({{"why", "short plaintext"}, {"bytes", data.size()}}), extra);
    return;
  }
  uint8_t kind = static_cast<uint8_t>((*pt)[0]);
  extra["flag"] = static_cast<uint8_t>((*pt)[1]);
  std::string_view payload(pt->data() + 2, pt->size() - 2);
  if (kind == 2) {
    dev_->record(atNs, sid_, "video", obj({{"bytes", payload.size()}}), extra);
    return;
  }
  if (kind != 1 && kind != 3) {
    dev_->record(atNs, sid_, "drop", obj({{"why", "unknown kind"}, {"kind", kind}}), extra);
    return;
  }
  auto j = parseJson(payload);
  bool isObj = j && j->is_object();
  dev_->record(atNs, sid_, kind == 1 ? "ctrl" : "input", isObj ? *j : obj({{"raw", std::string(payload)}}), extra);
  // The session keys exist before the viewer has proved anything, so a message may open correctly
  // while authed_ is still false. It is recorded, then ignored.
  if (!isObj || !authed_) return;
  if (kind == 1) {
    onCtrl(*j);
  } else if (dev_->cfg.perm.input) {
    dev_->screen->input(std::move(*j));
  }
}

void DeviceConn::onPlain(const Json& msg, int64_t) {
  if (str(msg, "t") != "auth") return;
  // checkAuth can suspend while it derives passcode keys. checking_ keeps a second "auth" from
  // running beside it and is cleared afterwards, so a failed viewer may try again.
  if (!challenged_ || authed_ || checking_) return;
  checking_ = true;
  auto self = shared_from_this();
  spawn([self, msg]() -> task<void> {
    co_await self->checkAuth(msg);
    self->checking_ = false;
  });
}

// Tests the lockout first, then derives the session keys, then tries the key signature and finally
// the passcode. The keys must come before success is announced because auth_ok is itself sent
// sealed. An unusable public key counts as a failed attempt, like a wrong proof.
task<void> DeviceConn::checkAuth(Json msg) {
  auto self = shared_from_this();
  auto dev = dev_;
  vname_ = str(msg, "vname");
  viewerH264_ = boolOr(msg, "h264", false);
  if (Clock::now() < dev->lockedUntil) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dev->lockedUntil - Clock::now()).count();
    // Rounded up to whole seconds: 1500 ms left gives (1500 + 999) / 1000 = 2, so the viewer is
    // not told to come back too early.
    sendPlain(obj({{"t", "locked"}, {"retry_sec", (left + 999) / 1000}}));
    dev->record(monoNs(), sid_, "conn", obj({{"t", "auth"}, {"ok", false}, {"why", "locked"}}));
    co_return;
  }
  // Keys first: they depend only on the two public keys and the nonce.
  std::string pubText = str(msg, "pub");
  bool keyed = false;
  if (auto pub = b64Decode(pubText)) {
    if (auto secret = p256SharedSecret(*eph_, *pub)) {
      // Two labels turn the one shared secret into a separate key for each direction. The
      // challenge nonce is mixed in, so the keys belong to this session.
      auto h2v = hkdfSha256(*secret, nonce_, kLabelHostToViewer, 32);
      auto v2h = hkdfSha256(*secret, nonce_, kLabelViewerToHost, 32);
      if (h2v && v2h) {
        auto s = Gcm::create(*h2v, true);
        auto o = Gcm::create(*v2h, false);
        if (s && o) {
          // Both ciphers are stored only when both could be created, so a failure cannot leave the
          // session able to send but not to receive.
          sealer_ = std::move(*s);
          opener_ = std::move(*o);
          keyed = true;
        }
      }
    }
  }
  if (!keyed) {
    dev->record(monoNs(), sid_, "conn", obj({{"t", "auth"}, {"ok", false}, {"why", "unusable viewer key"}}));
    authFailed(true);
    co_return;
  }
  // Signature and HMAC proofs all cover this text: the raw nonce, then both public keys as the
  // Base64 text exchanged. Using the viewer's key exactly as received matters, since encoding it
  // again might change the bytes.
  const std::string transcript = nonce_ + pubText + hostPub_;

  // A registered controller key with a valid signature.
  bool keyOk = false;
  std::string keyText = str(msg, "key");
  if (!keyText.empty()) {
    auto kb = b64Decode(keyText);
    auto sb = b64Decode(str(msg, "sig"));
    if (kb && sb)
      for (auto& k : dev->cfg.keys)
        if (auto reg = b64Decode(k); reg && *reg == *kb) {
          keyOk = ed25519VerifySig(*kb, transcript, *sb);
          break;
        }
  }

  // Both passcode proofs: one with this challenge's salt, one with the device's fixed salt.
  bool passOk = false;
  std::string a = str(msg, "a"), f = str(msg, "f");
  // The costly derivation is skipped when the key already succeeded, when no passcode is
  // configured, or when the viewer sent neither proof. An empty passcode therefore turns this way
  // in off.
  if (!keyOk && !dev->cfg.passcode.empty() && (!a.empty() || !f.empty())) {
    // The closure below gets copies of these values, so it does not touch the session or the
    // device while it runs.
    std::string passcode = dev->cfg.passcode, autoSalt = autoSalt_, fixedSalt = dev->fixedSalt,
                cachedFixed = dev->fixedKey;
    int iters = dev->cfg.iters;
    // Named first: g++ 12 at -O2 frees a closure temporary inside a co_await expression
    // twice (the process aborted with "free(): invalid pointer").
    auto derive = [=]() {
      auto ak = pbkdf2Sha256(passcode, autoSalt, iters);
      // The key for the fixed salt is reused once known. It depends on the passcode, the fixed
      // salt and the iteration count, so a change to one of them would require emptying fixedKey.
      Result<std::string> fk = cachedFixed.empty() ? pbkdf2Sha256(passcode, fixedSalt, iters)
                                                   : Result<std::string>(cachedFixed);
      return std::make_pair(ak, fk);
    };
    auto keys = co_await offloadCpu(std::move(derive));
    // The viewer may have left during the derivation. Without this check a finished session could
    // still count a failure or start streaming.
    if (stopped()) co_return;
    if (keys.first && keys.second) {
      dev->fixedKey = *keys.second;
      auto ad = b64Decode(a), fd = b64Decode(f);
      // Both proofs have to match; a single correct one is not enough.
      passOk = ad && fd && sameBytes(*ad, hmacSha256(*keys.first, transcript)) &&
               sameBytes(*fd, hmacSha256(*keys.second, transcript));
    }
  }
  if (stopped()) co_return;
  if (keyOk || passOk) {
    authOk(keyOk ? "key" : "passcode");
  } else {
    dev->record(monoNs(), sid_, "conn", obj({{"t", "auth"}, {"ok", false}, {"why", "bad proof"}}));
    authFailed(true);
  }
}

// Failures are counted per device, so attempts from different sessions add up. With max_attempts
// 3, the first two failures answer remaining 2 and 1; the third sends "locked" and sets the count
// back to 0, giving three new attempts after the lock.
void DeviceConn::authFailed(bool countIt) {
  auto& d = *dev_;
  if (countIt) ++d.failures;
  if (d.failures >= d.cfg.maxAttempts) {
    d.failures = 0;
    d.lockedUntil = Clock::now() + std::chrono::seconds(d.cfg.retrySec);
    sendPlain(obj({{"t", "locked"}, {"retry_sec", d.cfg.retrySec}}));
  } else {
    sendPlain(obj({{"t", "auth_fail"}, {"remaining", d.cfg.maxAttempts - d.failures}}));
  }
}

void DeviceConn::authOk(const char* via) {
  auto& d = *dev_;
  // Set before the answer is built, because peersFor lists only authenticated sessions and the new
  // viewer must find itself in the list.
  authed_ = true;
  d.failures = 0;
  Json ok = Json::object();
  ok["t"] = "auth_ok";
  ok["name"] = d.cfg.name;
  ok["platform"] = d.cfg.platform;
  ok["monitors"] = d.monitors();
  ok["peers"] = d.peersFor(this);
  ok["perm"] = d.cfg.perm.toJson();
  sendCtrl(ok);
  d.record(monoNs(), sid_, "conn", obj({{"t", "auth"}, {"ok", true}, {"via", via}}));
  // Remembering the shape here makes onScreen send only later changes. An empty or "default" shape
  // is not announced.
  lastShape_ = d.screenState.shape;
  if (!lastShape_.empty() && lastShape_ != "default")
    sendCtrl(obj({{"t", "cursor"}, {"x", d.screenState.x}, {"y", d.screenState.y}, {"shape", lastShape_}}));

  // The device must offer H.264 and, in addition, either the viewer asked for it or h264_always is
  // set. With h264 on and neither of those, the result is "jpeg".
  std::string coding = d.cfg.h264 && (viewerH264_ || d.cfg.h264Always) ? "h264" : "jpeg";
  if (coding == "h264" && d.cfg.steady) coding = "h264_steady";
  video_ = coding == "jpeg" ? nullptr : makeVideoSender(coding, *this);
  // Also reached when no sender is registered under the wanted name, so video_ is never null from
  // here on.
  if (!video_) video_ = std::make_unique<JpegSender>(*this);
  // Makes the first picture due at once, even if the screen does not change.
  requestFrame();
  auto self = shared_from_this();
  // The captured pointer keeps the session alive, and with it the video_ object whose coroutine is
  // running.
  spawn([self]() -> task<void> { co_await self->video_->run(); });
  spawn([self]() -> task<void> { co_await self->housekeeping(); });
  // The others learn of the new viewer.
  if (!d.cfg.peers)
    for (auto& c : d.conns())
      if (c.get() != this && c->authed()) c->sendCtrl(obj({{"t", "peers"}, {"peers", d.peersFor(c.get())}}));
}

void DeviceConn::onCtrl(const Json& msg) {
  auto& d = *dev_;
  const std::string t = str(msg, "t");
  if (t == "select") {
    selMode_ = str(msg, "mode");
    selId_ = integer(msg, "id");
  } else if (t == "quality") {
    // Zero, negative or absent values leave a setting alone; others are clamped, so fps 500
    // becomes 120.
    if (num(msg, "fps") > 0) fps_ = static_cast<int>(std::clamp<int64_t>(integer(msg, "fps"), 1, 120));
    if (num(msg, "q") > 0) quality_ = static_cast<int>(std::clamp<int64_t>(integer(msg, "q"), 1, 100));
    if (num(msg, "scale") > 0) scale_ = num(msg, "scale");
    // A sender waiting out the old frame gap wakes up and works out the gap again from the new
    // rate.
    wake_.notifyAll();
  } else if (t == "still") {
    if (d.faults.noStill) return;
    int64_t w = integer(msg, "w"), h = integer(msg, "h");
    // Without a positive width and height the request is for the whole screen.
    bool region = w > 0 && h > 0;
    // Halving the range leaves room to add position and size: the largest sum is 1073741823 +
    // 1073741823 = 2147483646, which still fits in an int.
    auto clampInt = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2)); };
    auto self = shared_from_this();
    int x = clampInt(integer(msg, "x")), y = clampInt(integer(msg, "y"));
    spawn([self, x, y, w = clampInt(w), h = clampInt(h), region]() -> task<void> {
      co_await self->sendStill(x, y, w, h, region);
    });
  } else if (t == "clip_get") {
    if (d.faults.noClip) return;
    if (d.screen->hasClipboard()) {
      // A real display: whoever owns its clipboard now is asked.
      auto self = shared_from_this();
      spawn([self]() -> task<void> {
        auto text = co_await self->dev_->screen->clipboard();
        if (self->stopped()) co_return;
        if (text) self->dev_->clipboard = *text;
        // If the display yields no text, the last clipboard text known to the device is sent, so
        // the viewer gets an answer either way.
        self->sendCtrl(obj({{"t", "clip"}, {"text", text ? *text : self->dev_->clipboard}}));
      });
      return;
    }
    sendCtrl(obj({{"t", "clip"}, {"text", d.clipboard}}));
  } else if (t == "clip") {
    d.clipboard = str(msg, "text");
    d.screen->setClipboard(d.clipboard);
  } else if (t == "elements") {
    if (d.faults.noElements) return;
    auto self = shared_from_this();
    bool all = boolOr(msg, "all", false), cdp = boolOr(msg, "cdp", false);
    int max = static_cast<int>(std::clamp<int64_t>(integer(msg, "max"), 0, 100000));
    spawn([self, all, cdp, max]() -> task<void> { co_await self->sendElements(all, cdp, max); });
  } else if (t == "keyframe") {
    if (video_) video_->keyframe();
  } else if (t == "bye") {
    leave();
  }
}

task<void> DeviceConn::sendStill(int x, int y, int w, int h, bool region) {
  // Keeps the session alive over the suspensions below, during which the viewer may disconnect.
  // That is also why stopped() is tested after each of them.
  auto self = shared_from_this();
  auto crop = co_await dev_->screen->still(x, y, region ? w : 0, region ? h : 0, kStillQuality);
  if (stopped()) co_return;
  // A region wholly outside the screen gets no answer; the viewer falls back on its own.
  if (!crop || !crop->img.jpeg || crop->img.jpeg->empty()) co_return;
  if (int k = dev_->cfg.stillScale; k > 1) {
    // A HiDPI still: every screen pixel becomes k x k image pixels.
    // Named, not written inside the co_await: g++ 12 would destroy its captures twice.
    auto upscale = [jpeg = crop->img.jpeg, k]() -> std::shared_ptr<const std::string> {
      auto img = orvik::decodeImage(*jpeg);
      if (!img) return nullptr;
      orvik::Image out;
      out.w = img->w * k, out.h = img->h * k, out.channels = img->channels;
      out.pix.resize(size_t(out.w) * out.h * out.channels);
      for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x)
          std::memcpy(out.row(y) + size_t(x) * out.channels, img->row(y / k) + size_t(x / k) * img->channels,
                      size_t(img->channels));
      auto enc = orvik::encodeJPEG(out, kStillQuality);
      return enc ? std::make_shared<const std::string>(std::move(*enc)) : nullptr;
    };
    auto big = co_await offloadCpu(std::move(upscale));
    if (stopped() || !big) co_return;
    crop->img.jpeg = big;
    crop->img.w *= k;
    crop->img.h *= k;
  }
  Json info = Json::object();
  info["t"] = "still_info";
  info["x"] = crop->x;
  info["y"] = crop->y;
  info["w"] = crop->w;
  info["h"] = crop->h;
  // Goes out before the image and gives the area in screen pixels, while the image header carries
  // the enlarged size. A 100 x 50 region at scale 2 is announced as 100 x 50 and followed by a 200
  // x 100 image.
  sendCtrl(info);
  sendImage(nextSeq(), crop->w * dev_->cfg.stillScale, crop->h * dev_->cfg.stillScale, 1, *crop->img.jpeg, false);
}

task<void> DeviceConn::sendElements(bool all, bool cdp, int max) {
  auto self = shared_from_this();
  Json e = co_await dev_->screen->elements(all, cdp, max);
  if (stopped()) co_return;
  // Anything absent or not an array becomes an empty array, so the viewer receives all three lists
  // in every answer.
  auto pick = [&](const char* k) {
    const Json* v = member(e, k);
    return v && v->is_array() ? *v : Json::array();
  };
  Json out = Json::object();
  out["t"] = "elements";
  out["items"] = pick("items");
  out["sources"] = pick("sources");
  out["notes"] = pick("notes");
  sendCtrl(out);
}

task<void> DeviceConn::housekeeping() {
  auto self = shared_from_this();
  int sec = dev_->cfg.statsSec;
  // A period of 0 turns the statistics off for the whole session.
  if (sec <= 0) co_return;
  while (!stopped()) {
    const std::vector<Notifier*> ns{&stop_.notifier()};
    // Waits for the period or for the session to end, whichever comes first, so the coroutine does
    // not outlive the session by a full period.
    co_await waitAny(ns, deadlineAfter(std::chrono::seconds(sec)));
    if (stopped()) break;
    Json s = Json::object();
    s["t"] = "stats";
    s["fps"] = fps_;
    s["q"] = quality_;
    s["frames"] = framesSent_;
    s["sent"] = sendCtr_;
    s["coding"] = video_ ? video_->name() : "";
    s["viewers"] = dev_->conns().size();
    sendCtrl(s);
  }
}

void DeviceConn::requestFrame() {
  // The flag outlasts the wake-up: if the sender is busy at this moment, it finds the request on
  // its next pass.
  frameRequested_ = true;
  wake_.notifyAll();
}

bool DeviceConn::takeFrameRequest() {
  bool r = frameRequested_;
  frameRequested_ = false;
  return r;
}

// Splits a JPEG into parts, each a sealed message of kind 2 with its own 14-byte header: a leading
// 1, then sequence (4), part index (2), part count (2), width (2), height (2) and flags (1),
// numbers big-endian. For 100000 bytes and parts of 32768 the count is 4, and the last part holds
// 1696 bytes.
void DeviceConn::sendImage(uint32_t seq, int w, int h, uint8_t flags, const std::string& jpeg, bool withholdLast) {
  size_t n = jpeg.size();
  size_t part = static_cast<size_t>(std::max(1, dev_->cfg.partSize));
  // At least one part, so that empty data would still produce a message with a header.
  size_t count = std::max<size_t>(1, (n + part - 1) / part);
  if (count > 65535) {  // the part count is 16 bits wide
    // The part size grows just enough for the count to fit. With 200000 bytes and a part size of
    // 1, it becomes 4 and the count 50000.
    part = (n + 65534) / 65535;
    count = (n + part - 1) / part;
  }
  // A one-part image is cut in two so that something is sent while its end is withheld: 5001 bytes
  // give parts of 2501 and 2500, and only the first goes out.
  if (withholdLast && count < 2 && n >= 2) {
    part = (n + 1) / 2;
    count = (n + part - 1) / part;
  }
  // Flag bit 0 marks a still. Stills use up sequence numbers but appear neither in the sent log
  // nor in the frame count.
  if (!(flags & 1)) noteSent(seq, monoNs());
  std::string payload;
  payload.reserve(14 + part);
  for (size_t i = 0; i < count; i++) {
    if (withholdLast && i + 1 == count) break;
    size_t off = i * part;
    size_t len = off < n ? std::min(part, n - off) : 0;
    payload.clear();
    payload.push_back(1);
    for (int k = 3; k >= 0; k--) payload.push_back(static_cast<char>(seq >> (8 * k)));
    payload.push_back(static_cast<char>(i >> 8));
    payload.push_back(static_cast<char>(i));
    payload.push_back(static_cast<char>(count >> 8));
    payload.push_back(static_cast<char>(count));
    payload.push_back(static_cast<char>(w >> 8));
    payload.push_back(static_cast<char>(w));
    payload.push_back(static_cast<char>(h >> 8));
    payload.push_back(static_cast<char>(h));
    payload.push_back(static_cast<char>(flags));
    payload.append(jpeg, off, len);
    sendSealed(2, payload);
  }
  if (!(flags & 1)) ++framesSent_;
}

void DeviceConn::noteSent(uint32_t seq, int64_t ns) {
  constexpr size_t kSentLogMax = 8192;
  lastFrameNs_ = ns;
  // Entries are appended in time order, which the binary search in sentLog() needs. Beyond 8192
  // entries the oldest is dropped.
  sentLog_.emplace_back(seq, ns);
  if (sentLog_.size() > kSentLogMax) sentLog_.pop_front();
}

Json DeviceConn::sentLog(int64_t sinceNs) const {
  Json arr = Json::array();
  // Newest last: skip what is older than sinceNs from the front.
  auto it = std::lower_bound(sentLog_.begin(), sentLog_.end(), sinceNs,
                             [](const std::pair<uint32_t, int64_t>& e, int64_t ns) { return e.second < ns; });
  for (; it != sentLog_.end(); ++it) arr.push_back(Json::array({it->first, it->second}));
  return arr;
}

// Holds the sender back until the viewer's queue is below kVideoQueueLimit. False means the
// session, the relay or the viewer's connection is gone, and the picture loop should end.
task<bool> DeviceConn::waitWritable() {
  auto self = shared_from_this();
  while (!stopped()) {
    auto rs = relay_.lock();
    if (!rs) co_return false;
    auto ws = rs->viewerConn();
    if (!ws || ws->closed()) co_return false;
    if (ws->queuedBytes() < kVideoQueueLimit) co_return true;
    const std::vector<Notifier*> ns{&ws->drained(), &stop_.notifier()};
    // The one-second limit makes the loop look up the relay and connection afresh even if neither
    // notifier fires.
    co_await waitAny(ns, deadlineAfter(std::chrono::seconds(1)));
  }
  co_return false;
}

// Everything encrypted passes through here. Nothing is sent, and no counter is used up, before the
// keys exist or after the session has stopped.
void DeviceConn::sendSealed(uint8_t kind, std::string_view payload) {
  if (!sealer_ || stopped()) return;
  auto rs = relay_.lock();
  if (!rs) return;
  std::string pt;
  pt.reserve(2 + payload.size());
  pt.push_back(static_cast<char>(kind));
  pt.push_back(0);
  pt.append(payload);
  uint8_t nonce[12];
  // GCM must never see the same nonce twice under one key. The counter therefore advances with
  // every message and must not be reset while the session's sealer can be in use.
  counterNonce(sendCtr_++, nonce);
  rs->toViewer(false, sealer_->seal(nonce, pt));
}

void DeviceConn::sendCtrl(const Json& msg) { sendSealed(1, dumpCompact(msg)); }

void DeviceConn::sendPlain(const Json& msg) { sendPlainText(dumpCompact(msg)); }

void DeviceConn::sendPlainText(const std::string& text) {
  if (stopped()) return;
  if (auto rs = relay_.lock()) rs->toViewer(true, text);
}

void DeviceConn::leave() {
  if (stopped()) return;
  auto rs = relay_.lock();
  // Stopping comes first so that this reason is the one recorded; if closing the viewer leads back
  // to onViewerGone, stop() returns at once.
  stop("device closed the session");
  if (rs) rs->closeViewer(false);
}

void DeviceConn::onViewerGone(const std::string& why) { stop(why); }

void DeviceConn::stop(const std::string& why) {
  // Makes repeated calls harmless: the first reason is recorded and one detach event is written.
  if (stop_.fired()) return;
  stop_.fire();
  wake_.notifyAll();
  bool wasAuthed = authed_;
  // Removed before peersChanged, so the remaining viewers get a list without this session.
  dev_->forget(this);
  dev_->record(monoNs(), sid_, "conn", obj({{"t", "detach"}, {"why", why}}));
  if (wasAuthed) dev_->peersChanged();
}

// ---- the JPEG stream ----

task<bool> DeviceConn::pictureDue(uint64_t sentVersion, Clock::time_point lastSent, const bool* always) {
  auto self = shared_from_this();
  Device& d = *dev_;
  // Named, not braced in the co_await: g++ 12 cannot keep an initializer list across a suspension.
  const std::vector<Notifier*> changeOrStop{&d.screenChanged, &wake_, &stop_.notifier()};
  const std::vector<Notifier*> wakeOrStop{&wake_, &stop_.notifier()};
  while (!stopped()) {
    // Nothing to do while no frame is requested, neither the `always` switch nor steady mode is
    // on, and the screen still shows the version last sent. The one-second limit lets a change to
    // those two switches be noticed, since no notifier here announces it.
    if (!frameRequested_ && !(always && *always) && !d.cfg.steady && d.screenState.version == sentVersion) {
      co_await waitAny(changeOrStop, deadlineAfter(std::chrono::seconds(1)));
      continue;
    }
    auto gap = std::chrono::nanoseconds(1000000000LL / std::max(1, fps_));
    // At 30 fps the gap is 33333333 ns. An explicit request is served without waiting for it.
    // Screen changes are left out of this wait because they could not shorten the gap.
    if (!frameRequested_ && Clock::now() < lastSent + gap) {
      co_await waitAny(wakeOrStop, lastSent + gap);
      continue;
    }
    if (!co_await waitWritable()) co_return false;
    // Cleared only after the queue has room, so requests that arrived during that wait are all
    // answered by this one picture.
    takeFrameRequest();
    co_return true;
  }
  co_return false;
}

task<void> JpegSender::run() {
  DeviceConn& c = c_;
  Device& d = c.device();
  // Chosen to differ from any version the screen is expected to reach, so the first picture counts
  // as due.
  uint64_t sentVersion = UINT64_MAX;
  Clock::time_point lastSent{};
  while (co_await c.pictureDue(sentVersion, lastSent, &d.faults.floodPartials)) {
    bool flood = d.faults.floodPartials;
    auto img = co_await d.screen->frame(c.quality());
    if (c.stopped()) break;
    // The version comes from the picture, not from the screen state, which may have moved on while
    // the frame was made; such a change then still triggers another picture. It is stored even for
    // an empty picture, so the loop does not retry the same version endlessly.
    sentVersion = img.version;
    lastSent = Clock::now();
    if (!img.jpeg || img.jpeg->empty()) continue;  // nothing to show for this version
    // With flood_partials on, the last part is withheld, so the viewer receives a steady run of
    // images that never complete.
    c.sendImage(c.nextSeq(), img.w, img.h, 0, *img.jpeg, flood);
  }
}

// ---- registry of video senders ----

static std::map<std::string, VideoFactory>& videoFactories() {
  // Created on first use, so registrars running during static initialisation in other source files
  // find it ready in whatever order they run.
  static std::map<std::string, VideoFactory> m;
  return m;
}

VideoRegistrar::VideoRegistrar(std::string name, VideoFactory f) { videoFactories()[std::move(name)] = std::move(f); }

std::unique_ptr<VideoSender> makeVideoSender(const std::string& name, DeviceConn& conn) {
  auto& m = videoFactories();
  auto it = m.find(name);
  // Null tells authOk to fall back to JPEG.
  if (it == m.end()) return nullptr;
  return it->second(conn);
}

// ---- the device set ----

void putDevice(std::shared_ptr<Device> d) {
  auto& devs = sim().devices;
  auto it = devs.find(d->cfg.id);
  if (it != devs.end()) {
    // A replaced device ends its sessions: its keys, passcode and screen are new.
    it->second->closeAll();
    it->second = std::move(d);
  } else {
    devs.emplace(d->cfg.id, std::move(d));
  }
}

bool removeDevice(const std::string& id) {
  auto& devs = sim().devices;
  auto it = devs.find(id);
  if (it == devs.end()) return false;
  // Sessions are closed first, since each holds its own reference to the Device and would
  // otherwise live on after the entry is erased.
  it->second->closeAll();
  devs.erase(it);
  return true;
}

std::vector<DeviceConfig> defaultDevices() {
  auto mk = [](const char* id, const char* name, const char* platform, int w, int h, const char* pass, bool online) {
    DeviceConfig c;
    c.id = id;
    c.name = name;
    c.platform = platform;
    c.w = w;
    c.h = h;
    c.passcode = pass;
    c.online = online;
    return c;
  };
  return {mk("123456789", "Sim Desktop", "windows", 1280, 800, "246810", true),
          mk("987654321", "Sim Phone", "android", 540, 960, "135790", true),
          mk("555555555", "Sim Offline", "linux", 1280, 800, "111111", false)};
}

void startDeviceClock() {
  spawn([]() -> task<void> {
    auto next = Clock::now();
    for (;;) {
      // Advancing a fixed schedule, rather than sleeping 50 ms after each pass, keeps the time
      // spent in ticks from slowing the clock.
      next += std::chrono::milliseconds(50);
      co_await sleepFor(next - Clock::now());
      // After a stall of more than a second the schedule restarts from now, which avoids a burst
      // of ticks to catch up. Shorter delays are made up.
      if (Clock::now() > next + std::chrono::seconds(1)) next = Clock::now();
      for (auto& [id, d] : sim().devices)
        if (!d->conns().empty()) d->screen->tick();
    }
  });
}

void Sim::relayRequest(const std::string& to, const std::string& sid) {
  auto d = device(to);
  if (!d || !d->cfg.online) return;  // the viewer waits for a challenge that never comes
  auto s = relay.obtain(sid);
  // A session that already has a device end, or is over, is left alone, so a repeated request does
  // not attach a second one.
  if (!s || s->hasEnd() || s->ended()) return;
  auto c = d->newConn(sid);
  // The session learns its relay before it is attached, because its replies to the viewer are sent
  // through that link.
  c->attachTo(s);
  d->record(monoNs(), sid, "conn", obj({{"t", "attach"}}));
  // If the relay refuses, the device drops the entry newConn made, and the session never appears
  // among its viewers.
  if (!relay.attach(s, to, c)) d->forget(c.get());
}

}  // namespace orvik::sim
