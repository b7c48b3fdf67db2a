#pragma once
// Target location, probing, waiting and action batches, written against `Remote`: the few
// things they need from a live session. The endpoints hand them a session-backed Remote; the
// unit tests a scripted one, so the layer order, the messages and the timing rules can be
// checked without a device.
#include <memory>
#include <string>
#include <vector>

#include "api/input.h"
#include "api/perception.h"
#include "core/units.h"
#include "viewer/session.h"

namespace orvik::api {

class Remote {
 public:
  virtual ~Remote() = default;
  // The device's UI elements (Session::Structure).
  virtual task<Result<viewer::Elements>> structure(bool all, bool cdp, int max, Clock::duration limit) = 0;
  // One template search on the latest frame, whole frame, at most one hit (runMatch).
  virtual task<Result<MatchResult>> match(std::string tpl, double threshold) = 0;
  // Text recognition on a fresh still of the whole screen (runOCR).
  virtual task<Result<OCRResult>> ocr() = 0;
  virtual task<Error> send(Json ev) = 0;
  virtual task<viewer::FramePtr> waitFrame(uint32_t after, Clock::duration limit) = 0;
  virtual task<viewer::SettleResult> settle(Clock::duration quiet, Clock::duration limit, bool ignoreBusy) = 0;
  // A caller-requested pause; ends early when the session ends.
  virtual task<void> pause(Clock::duration d) = 0;
  virtual bool busy() const = 0;
  virtual viewer::FramePtr frame() const = 0;
  // True once nobody waits for the answer any more (the caller has gone): waits end early
  // and write nothing.
  virtual bool abandoned() const { return false; }
  // The signal behind abandoned(), for the pauses inside one input; null when there is none.
  virtual OnceSignal* abandonSignal() const { return nullptr; }

  // Where the stages of the request are timed (elements, match, ocr, settle); may be null.
  StageClock* timing = nullptr;
};

// The Remote of a live session of this server. Its frame and settle waits also end when
// `abandon` (optional: the request's "client gone" signal) fires.
std::unique_ptr<Remote> sessionRemote(const Server& srv, std::shared_ptr<viewer::Session> s,
                                      std::shared_ptr<OnceSignal> abandon = nullptr, StageClock* timing = nullptr);

// ---- names and elements ----

inline constexpr auto kStructLimit = std::chrono::milliseconds(2500);  // element list wait of locate/probe
inline constexpr double kNameThreshold = 0.8;
inline constexpr double kPixelThreshold = 0.9;

struct Pick {
  bool found = false;
  double score = 0;
  viewer::Element el;
};
// The best-named element: highest score, then smallest area, then the earliest. A name that
// does not match at all may still match through the element's value (scored 0.95 of it).
Pick pickElement(const std::vector<viewer::Element>& items, const std::string& query, bool exact);

// ---- location ----

task<Result<Location>> locateStruct(Remote& r, const InputReq& in);
task<Result<Location>> locate(Remote& r, const InputReq& in);
// The answer members of a location: via, score (rounded), x, y, and matched/src when not empty.
void putLocation(Json& answer, const Location& loc);

// ---- probe and wait-for ----

struct LayerResult {
  std::string Layer;
  bool Found = false;
  int X = 0, Y = 0;
  double Score = 0;
  int64_t TookMs = 0;
  std::string Note;
  std::optional<Json> Extra;
  Json toJson() const;  // layer, found, x?, y?, score, took_ms, note?, extra? in this order
};
// `threshold`: the template score that counts as found (0 or less: kPixelThreshold).
task<std::vector<LayerResult>> probeLayers(Remote& r, const std::string& text, const std::string& tpl, bool exact,
                                           double threshold = 0);
Json agreement(const std::vector<LayerResult>& layers);
// The probe's answer: {"agreement", "layers"}.
Json probeJson(const std::vector<LayerResult>& layers);

inline constexpr auto kWaitForTick = std::chrono::milliseconds(800);  // longest gap between checks

// What to wait for. A template is looked for in the pixels. A text is read from the screen by
// recognition; with `elements` it is first looked for among the UI elements' names (a look of
// milliseconds where the recognition takes a second), and with `recognise` off only there.
struct WaitGoal {
  std::string text, tpl;
  double threshold = 0;  // template score; 0 or less: the layer's default
  bool gone = false;     // wait for the target to be absent instead
  bool exact = false;
  bool elements = false;
  bool recognise = true;
  Clock::duration limit{};
};
// Where the target was seen last (frame pixels): layer "element", "text" or "pixel".
struct WaitWhere {
  std::string layer;
  int x = 0, y = 0;
  double score = 0;
  std::string matched;  // the element's name
};
struct WaitOutcome {
  bool met = false;        // the target appeared (with gone: was absent) before the limit
  bool abandoned = false;  // the caller went away; nothing to answer
  int64_t waitedMs = 0;
  std::vector<vision::Match> hits;  // recognition or template hits of the last look
  std::optional<WaitWhere> where;   // set while the target is visible
  // What the last look saw of a text target: the element list and the words read (for the
  // candidates of a wait that timed out).
  std::vector<viewer::Element> seenElements;
  std::vector<vision::Word> seenWords;
};
// Looks at once and then at each new frame (at most kWaitForTick apart) until the target's
// state is the one asked for or the limit passes. A device that gives no elements is only
// asked once; after that the text is read from the screen. Errors of the recognition or the
// template search end the wait (a template wait goes on while no frame has come).
task<Result<WaitOutcome>> waitForTarget(Remote& r, WaitGoal goal);
// Watches for a text or template to appear (or, with gone, to go) and writes the answer.
task<void> waitFor(Response& res, Remote& r, std::string text, std::string tpl, double threshold, bool gone,
                   Clock::duration limit);

// ---- wait and act ----

struct ActReq {
  std::vector<InputReq> Inputs;
  int64_t SettleMs = 0;
  int64_t TimeoutMs = 0;
  bool IgnoreBusy = false;
};
// The batch of an act request body ({"inputs": [...], "settle_ms", "timeout_ms",
// "ignore_busy"}; null: an empty batch). Errors are NotJson, with the body's prefix.
Result<ActReq> actFromJson(const Json& body);

// Where a targeted input of a batch was found (frame pixels).
struct ActHit {
  size_t i = 0;  // the input's index
  std::string via;
  double score = 0;
  int64_t x = 0, y = 0;
  std::string matched, src;
  Json toJson() const;  // i, via, score (rounded to 2 places), x, y, matched, src
};
// What a batch did. On a failed input: its index and error, with the error's status.
struct ActRun {
  bool abandoned = false;  // the caller went away; nothing to answer
  std::optional<size_t> failedAt;
  Error err;
  int status = 400;
  std::vector<ActHit> hits;
  bool busy = false;
  viewer::FramePtr frame;  // the latest frame after the settle wait
  int64_t frames = 0;      // frames that came during the settle wait
  bool settled = false;
  int64_t waitedMs = 0;
};
// Performs the batch: each input (located first when it names a target), its pause, then the
// settle wait.
task<ActRun> performAct(Remote& r, const ActReq& req);
// Performs the batch and writes the answer (or the error of the input that failed).
task<void> runAct(Response& res, Remote& r, const ActReq& req);
// Performs one input of the input endpoint and writes its answer.
task<void> runInput(Response& res, Remote& r, InputReq in);

}  // namespace orvik::api
