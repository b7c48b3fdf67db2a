// Session establishment and authentication, message dispatch, closing.
#include "viewer/session.h"

#include <unistd.h>

#include <cstdlib>

#include "core/child.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "viewer/h264.h"
#include "viewer/relay.h"
#include "viewer/signal.h"

namespace orvik::viewer {

static constexpr const char* kDefaultViewerName = "Orvik Remote for Agent";
// A device sets the PBKDF2 work factor; above this a proof would hold a CPU worker for longer
// than the whole establishment may take, so such a challenge is refused as broken.
static constexpr int64_t kMaxIterations = 10'000'000;

// n lowercase hexadecimal characters from n random bytes.
static std::string randHex(size_t n) {
  auto b = crypto::randomBytes(n);
  if (!b) {
    logLine("rand: " + b.err.text());
    b.value.assign(n, 0);
  }
  // Each byte gives two digits: for n = 8, sixteen digits are cut to eight.
  return hexLower(b->data(), b->size()).substr(0, n);
}

// The search runs once and its result, even an empty one, holds for the life of the process: a
// later change of ORVIK_FFMPEG or PATH has no effect. The variable wins over PATH, and a copy
// beside the executable comes last. An empty path makes answerChallenge report no H.264 support.
const std::string& ffmpegPath() {
  static const std::string path = [] {
    if (const char* e = std::getenv("ORVIK_FFMPEG"); e && *e && existsNotDir(e)) return std::string(e);
    if (const char* p = std::getenv("PATH"); p && *p)
      if (auto found = lookPath("ffmpeg")) return *found;
#ifdef _WIN32
    for (const char* c : {"C:\\ffmpeg\\bin\\ffmpeg.exe", "C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe"})
      if (existsNotDir(c)) return std::string(c);
#endif
    char self[4096];
    // readlink adds no terminator, so one byte of the buffer is held back for the zero written
    // below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = 0;
      std::string cand = joinPath(dirName(self), "ffmpeg");
      if (existsNotDir(cand)) return cand;
    }
    return std::string();
  }();
  return path;
}

Session::Session(Options opt, std::string sid, std::shared_ptr<RelayConn> rc)
    : opt_(std::move(opt)), sid_(std::move(sid)), rc_(std::move(rc)) {
  if (opt_.Name.empty()) opt_.Name = kDefaultViewerName;
  startedAt_ = Clock::now();
  startedUnix_ = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Session::~Session() {
  if (rc_) rc_->close();
}

// Joins the relay, asks the device over signalling to join under the same sid, then leaves the
// exchange to run() and waits for authed_ or failed_. The caller gets a session only after the
// device has accepted it.
task<Result<std::shared_ptr<Session>>> Session::New(Options opt) {
  if (opt.Device.size() != 9) co_return Error(ErrCode::BadDeviceId, "端末 ID は 9 桁です");
  if (opt.Passcode.empty() && !opt.Key)
    co_return Error(ErrCode::CredentialsRequired, "パスコードかコントローラー鍵のどちらかが要ります");
  std::string sid = randHex(8);

  auto sig = co_await SignalConn::dial(opt.Server, opt.OrgToken);
  if (!sig) co_return sig.err.wrap("シグナリングに繋げません: ").as(ErrCode::SignallingFailed);
  // The signalling connection only lives while the session is being established.
  struct CloseSignal {
    std::shared_ptr<SignalConn> s;
    ~CloseSignal() { s->close(); }
  } closeSig{*sig};

  // The relay is joined before the device learns the sid, so this side is already connected when
  // the request goes out.
  auto rc = co_await RelayConn::dial(opt.Server, sid, opt.OrgToken);
  if (!rc) co_return rc.err;

  Json req = Json::object();
  req["type"] = "relay";
  req["to"] = opt.Device;
  req["sid"] = sid;
  if (auto e = co_await (*sig)->send(req)) {
    (*rc)->close();
    co_return e;
  }

  std::shared_ptr<Session> s(new Session(std::move(opt), sid, *rc));
  // run() holds its own reference, so from here on the session lives until its read loop ends,
  // even if s is dropped.
  spawn([s]() -> task<void> { co_await s->run(); });

  auto deadline = deadlineAfter(seam("SESSION_START", std::chrono::seconds(25)));
  Error failure;
  for (;;) {
    // Failure is tested first, then success, then the deadline: an acceptance that arrives just as
    // the time runs out still counts.
    if (!s->failed_.empty()) {
      failure = Error(s->failedId_, s->failed_);
      break;
    }
    if (s->authed_) co_return s;
    if (Clock::now() >= deadline) {
      failure = Error(ErrCode::DeviceUnreachable, "端末が応答しません(オフラインか、リレーが塞がれています)");
      break;
    }
    // authChange_ covers acceptance and failure, and stop_ covers the end of run(). The loop then
    // looks at the state again, whichever of them woke it.
    std::vector<Notifier*> wakeOn{&s->authChange_, &s->stop_.notifier()};  // g++ 12 rejects a braced list inside co_await
    co_await waitAny(wakeOn, deadline);
  }
  // Dropping s alone would not end the session, because the spawned run() still refers to it.
  // Close shuts the relay down as well.
  co_await s->Close();
  co_return failure;
}

task<void> Session::run() {
  auto self = shared_from_this();
  Error err = co_await rc_->readLoop([this](std::string_view m) { return onPlain(m); },
                                     [this](uint8_t k, uint8_t f, std::string_view p) { return onFrame(k, f, p); });
  // An earlier failure keeps its own message, and after our own Close the read error is expected,
  // so neither case is reported as a lost connection.
  if (failed_.empty() && !closed_)
    fail(ErrCode::ConnectionLost, "接続が切れました: " + (err ? err.text() : std::string("(理由不明)")));
  closed_ = true;
  stop_.fire();
}

// The first failure wins: a wrong passcode is not replaced by the lost connection that may follow
// it. An empty failed_ means no failure, so msg must not be empty. The call only records and wakes
// waiters; it closes nothing.
void Session::fail(ErrCode id, const std::string& msg) {
  if (failed_.empty()) {
    failed_ = msg;
    failedId_ = id;
  }
  authChange_.notifyAll();
}

task<void> Session::onPlain(std::string_view msg) {
  // Plain text carries only the authentication exchange. Once the device has accepted us it
  // speaks sealed; plain text after that can only have been written by the relay between us,
  // which must not be able to change the session, so it is not even read.
  if (authed_) co_return;
  auto j = parseJson(msg);
  if (!j || !j->is_object()) co_return;
  std::string t = str(*j, "t");
  if (t == "challenge") {
    // Whatever code the error carries, such as BadKey, the session reports AuthFailed; only the
    // text is passed on.
    if (auto e = co_await answerChallenge(std::move(*j))) fail(ErrCode::AuthFailed, "認証できません: " + e.text());
    co_return;
  }
  if (t == "relay_ready") co_return;
  co_await onCtrl(*j);
}

// Runs for messages that readLoop has already opened. A control payload that is not a JSON object
// is dropped, as is a frame of any other kind.
task<void> Session::onFrame(uint8_t kind, uint8_t flag, std::string_view payload) {
  if (kind == kKindCtrl) {
    auto j = parseJson(payload);
    if (j && j->is_object()) co_await onCtrl(*j);
  } else if (kind == kKindVideo) {
    co_await onVideo(payload);
  }
}

task<void> Session::onCtrl(const Json& msg) {
  std::string t = str(msg, "t");
  if (t == "auth_ok") {
    authed_ = true;
    hostName_ = str(msg, "name");
    platform_ = str(msg, "platform");
    const Json* m = member(msg, "monitors");
    // A missing list empties the stored one instead of leaving old entries in place.
    monitors_ = m ? parseMonitors(*m) : std::vector<Monitor>{};
    const Json* p = member(msg, "peers");
    peers_ = p ? parsePeers(*p) : std::vector<Peer>{};
    if (const Json* pm = member(msg, "perm"); pm && pm->is_object())
      perm_ = Perm{boolOr(*pm, "input", true), boolOr(*pm, "clip", true), boolOr(*pm, "files", true)};
    // The fields above are filled before New is woken, so its caller finds them ready. The
    // settings go out afterwards, so New may return before they are written.
    authChange_.notifyAll();
    co_await applySettings();
  } else if (t == "auth_fail") {
    fail(ErrCode::WrongPasscode,
         strf("パスコードが違います(残り %lld 回)", static_cast<long long>(integer(msg, "remaining"))));
  } else if (t == "locked") {
    fail(ErrCode::DeviceLocked,
         strf("端末がロックされています(%lld 秒後に再試行)", static_cast<long long>(integer(msg, "retry_sec"))));
  } else if (t == "perm") {
    // The flags sit at the top level here, not under "perm" as in auth_ok. The whole set is
    // replaced, and an absent flag counts as true: {"input": false} leaves clip and files on.
    perm_ = Perm{boolOr(msg, "input", true), boolOr(msg, "clip", true), boolOr(msg, "files", true)};
  } else if (t == "peers") {
    const Json* p = member(msg, "peers");
    peers_ = p ? parsePeers(*p) : std::vector<Peer>{};
  } else if (t == "stats") {
    stats_ = msg;
  } else if (t == "cursor") {
    cursorX_ = integer(msg, "x");
    cursorY_ = integer(msg, "y");
    // A message without a shape moves the cursor and keeps the last shape.
    if (const Json* sh = member(msg, "shape"); sh && sh->is_string()) cursorSh_ = sh->get<std::string>();
    cursorAt_ = Clock::now();
  } else if (t == "clip") {
    clip_ = str(msg, "text");
    clipWait_.offer(clip_);
  } else if (t == "still_info") {
    stillInfo_ = msg;
  } else if (t == "elements") {
    elemWait_.offer(parseElements(msg));
  }
}

// Checks the challenge, installs the relay keys and replies with a signature, passcode proofs or
// both, depending on the credentials given. An error return means no answer was sent or its
// sending failed; onPlain turns it into the session's failure.
task<Error> Session::answerChallenge(Json ch) {
  std::string hostPub = str(ch, "host_pub");
  std::string nonce = str(ch, "nonce");
  if (hostPub.empty() || nonce.empty()) co_return Error("challenge が壊れています");
  auto nonceBytes = b64Decode(nonce);
  if (!nonceBytes) co_return Error("illegal base64 data in the challenge nonce");
  int64_t iters = 100000;
  // A missing, non-numeric, zero or negative count leaves the default of 100000, and 20000.7
  // becomes 20000.
  if (const Json* it = member(ch, "iters"); it && isNumber(*it) && it->get<double>() > 0) iters = truncToInt(it->get<double>());
  if (iters < 1) iters = 1;  // a fraction such as 0.5 truncates to 0: the derivation still makes its one round
  if (iters > kMaxIterations) co_return Error("challenge が壊れています");

  // The signature and the proofs are both made over exactly these bytes: the decoded nonce, then
  // the two public keys as Base64 text. They tie the answer to this nonce and this key pair, so
  // the order and the encodings must match what the device computes.
  std::string transcript = *nonceBytes + rc_->pub() + hostPub;
  // The keys are installed before the answer goes out, because a sealed reply would be dropped by
  // readLoop while there is no opener.
  if (auto e = rc_->derive(hostPub, nonce)) co_return e;
  nonce_ = nonce;
  hostPub_ = hostPub;

  Json ans = Json::object();
  ans["t"] = "auth";
  ans["pub"] = rc_->pub();
  ans["h264"] = !ffmpegPath().empty();
  ans["vname"] = opt_.Name;
  if (opt_.Key) {
    auto priv = b64Decode(opt_.Key->Priv);
    if (!priv || priv->size() != 64) co_return Error(ErrCode::BadKey, "コントローラー鍵が壊れています");
    auto sig = crypto::ed25519Sign(Bytes(priv->begin(), priv->end()), transcript);
    if (!sig) co_return sig.err;
    ans["key"] = opt_.Key->Pub;
    ans["sig"] = b64Encode(*sig);
  }
  if (!opt_.Passcode.empty()) {
    // About 24 ms per proof: computed on the CPU pool so the loop keeps serving other sessions.
    std::string autoSalt = b64Decode(str(ch, "auto_salt")).value_or("");
    std::string fixedSalt = b64Decode(str(ch, "fixed_salt")).value_or("");
    // The job runs on another thread, so it owns copies of all it needs and touches no session
    // state. The cast to int loses nothing, since iters is at most 10,000,000 by now.
    auto job = [pass = opt_.Passcode, autoSalt, fixedSalt, transcript, n = static_cast<int>(iters)]() {
      auto proof = [&](const std::string& salt) -> Result<std::string> {
        auto key = crypto::pbkdf2Sha256(pass, salt, n, 32);
        if (!key) return key.err;
        // The PBKDF2 result only serves as the HMAC key, so neither the passcode nor that result
        // appears in the answer.
        auto mac = crypto::hmacSha256(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()), transcript);
        return b64Encode(mac);
      };
      // Two salts mean two full derivations, so the device's count is paid twice.
      return std::make_pair(proof(autoSalt), proof(fixedSalt));
    };
    auto proofs = co_await offloadCpu(std::move(job));  // named: see offload()
    if (!proofs.first) co_return proofs.first.err;
    if (!proofs.second) co_return proofs.second.err;
    ans["a"] = *proofs.first;
    ans["f"] = *proofs.second;
  }
  co_return co_await rc_->sendPlain(dumpCompact(ans));
}

task<void> Session::applySettings() {
  if (!opt_.Monitor.empty()) {
    Json sel = Json::object();
    sel["t"] = "select";
    if (opt_.Monitor == "all") {
      sel["mode"] = "all";
      sel["id"] = 0;
    } else {
      // A decimal integer (optional sign) at the start of the text; 0 when there is none.
      const std::string& m = opt_.Monitor;
      size_t i = 0;
      bool neg = false;
      if (i < m.size() && (m[i] == '+' || m[i] == '-')) neg = m[i++] == '-';
      int64_t v = 0;
      bool any = false;
      for (; i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i) {
        any = true;
        // Once another digit could overflow, further digits are skipped and the value stays as it
        // is. In ordinary cases "-2x" gives -2 and "abc" gives 0.
        if (v < (INT64_MAX - 9) / 10) v = v * 10 + (m[i] - '0');
      }
      sel["mode"] = "single";
      sel["id"] = any ? (neg ? -v : v) : 0;
    }
    co_await SendCtrl(sel);
  }
  Json q = Json::object();
  q["t"] = "quality";
  if (opt_.FPS > 0) q["fps"] = opt_.FPS;
  if (opt_.Scale > 0) q["scale"] = opt_.Scale;
  if (opt_.Quality > 0) q["q"] = opt_.Quality;
  // "t" is always present, so more than one member means at least one setting was given. Values of
  // zero or below are left out, and with none left nothing is sent.
  if (q.size() > 1) co_await SendCtrl(q);
}

task<Error> Session::SendCtrl(Json msg) {
  std::string s = dumpCompact(msg);
  auto rc = rc_;  // keeps the relay alive across the write
  if (!rc || !rc->keyed()) co_return Error(ErrCode::NotReady, "まだ鍵が確立していません");
  // send takes only a view of the text, so s has to stay in this coroutine until the write is
  // done.
  co_return co_await rc->send(kKindCtrl, 0, s);
}

// Can be called again: the farewell goes out only if the session was not yet closed, while the
// remaining steps find nothing left to do or repeat harmlessly. When run() has already ended,
// closed_ is set and no farewell is tried.
task<void> Session::Close() {
  auto self = shared_from_this();
  bool was = closed_;
  // Set before the first wait, so that onH264 starts no new decoder meanwhile and run() does not
  // report the coming disconnect as a failure.
  closed_ = true;
  if (!was) {
    Json bye = Json::object();
    bye["t"] = "bye";
    co_await SendCtrl(bye);  // before the keys exist it cannot be sent: ignored
  }
  // The decoder is taken out of the session before the wait, so a second Close running meanwhile
  // finds none.
  auto d = std::move(dec);
  dec.reset();
  if (d) co_await closeDecoder(std::move(d));
  // The relay goes last, since the farewell above still needs it.
  if (rc_) rc_->close();
}

}  // namespace orvik::viewer
