#pragma once
// Computer-use actions as model SDKs emit them, turned into the program's input messages.
// Two shapes are taken as they come: a computer tool input with a string "action" (left_click,
// key, type, scroll, zoom, ...) and a computer action with a string "type" (click, keypress,
// drag, ...), alone or as {"actions": [...]}. Everything is checked before anything is sent,
// so a refused request leaves the device untouched.
#include <optional>
#include <string>
#include <vector>

#include "api/input.h"
#include "api/scaled.h"
#include "core/async.h"
#include "core/error.h"
#include "core/json.h"
#include "http/timing.h"

namespace orvik::api {

class Server;

// A refusal of the computer route: status, stable name and message.
struct ComputerError {
  int status = 400;
  ErrCode code = ErrCode::BadRequest;
  std::string msg;
};

// The picture the model saw and the frame it stands for. Coordinates of a request are scaled
// from the picture to device pixels (rounded, clamped to the frame); without a picture they are
// device pixels as given, clamped to the frame when its size is known.
//
// One rule for both directions: a coordinate is scaled and rounded to the nearest pixel (half
// away from zero). A point is a pixel, kept within [0, side - 1]; a rectangle's edge within
// [0, side], so a region may end on the frame's far side.
struct Point {
  double x = 0, y = 0;
};
struct Rect {
  int64_t x = 0, y = 0, w = 0, h = 0;
};
struct Space {
  bool mapped = false;
  int screenW = 0, screenH = 0;
  int frameW = 0, frameH = 0;
  double toDeviceX(double x) const;
  double toDeviceY(double y) const;
  // A rectangle of the picture in device pixels, at least one pixel wide and high; as given
  // when not mapped (the routes check regions themselves).
  Rect rectToDevice(const Rect& r) const;
  int64_t toModelX(int64_t x) const;
  int64_t toModelY(int64_t y) const;
  // A device pixel in the picture's coordinates, unrounded, so that mapping it back gives the
  // same pixel (as given when not mapped).
  Point toModelExact(int x, int y) const;
  // A box {"x","y","w","h","cx"?,"cy"?} in device pixels, turned into the picture's pixels.
  void boxToModel(Json& box) const;
};

// One action, in device pixels, ready to run.
struct Step {
  enum class Op { Key, HoldKey, Type, Cursor, Move, Down, Up, Click, Drag, Scroll, Wait, Screenshot, Zoom };
  Op op = Op::Screenshot;
  std::optional<Point> at;                      // pointer actions: where (absent: where the pointer is)
  std::vector<Point> path;                      // Drag: the points after the press point
  int64_t button = 0;                           // device button number: 0 left, 1 middle, 2 right, 3 back, 4 forward
  int count = 1;                                // Click: 1, 2 or 3
  std::vector<std::vector<std::string>> chords;  // Key: one chord after another; HoldKey: the first only
  std::vector<std::string> mods;                // codes held during a pointer action
  std::string text;                             // Type
  double dx = 0, dy = 0;                        // Scroll, in wheel notches
  Clock::duration pause{};                      // Wait and HoldKey
  int region[4] = {0, 0, 0, 0};                 // Zoom: x0, y0, x1, y1 in device pixels
};

// The members beside the action(s) that shape the answer and the wait.
struct ComputerReq {
  std::vector<Step> steps;
  bool batch = false;  // {"actions": [...]}: errors name the failing index
  std::optional<std::pair<int, int>> screen;
  int64_t settleMs = 0, timeoutMs = 0;
  bool settleGiven = false;  // settle_ms was in the request: 0 then means no settle at all
  bool ignoreBusy = false;
  bool screenshot = false;  // answer with the settled screenshot (always for screenshot and zoom)
  int maxW = 0, maxH = 0;   // screenshot bounds; default: the screen size, if any
  int quality = -1;
};

// Reads the members beside the action (screen, settle_ms, ...). The actions themselves need
// the frame size when coordinates are mapped, so they are read by parseSteps afterwards.
std::optional<ComputerError> parseComputerOptions(const Json& body, ComputerReq& out);
std::optional<ComputerError> parseSteps(const Json& body, const Space& space, ComputerReq& out);

// Whether an action of the request changes the screen (anything but screenshot, zoom,
// cursor_position and wait). Only such requests wait for the screen to settle, and not when
// settle_ms was given as 0: looks answer from the latest frame at once.
bool changesScreen(const ComputerReq& req);

// Wheel notches per pixel of a "scroll_x"/"scroll_y" given in pixels.
inline constexpr double kPixelsPerNotch = 100;
inline constexpr int kMaxActions = 200;
inline constexpr double kMaxDurationSec = 100;  // one pause, and a request's pauses together
inline constexpr int kMaxChords = 64;           // chords of one key action
inline constexpr double kMaxNotches = 1000;     // a wheel distance either way
inline constexpr double kMaxCoord = 100000;     // the largest screen side there is
// How long a request with "screen" waits for the session's first frame.
inline constexpr auto kFirstFrameWait = std::chrono::seconds(10);

// Sends a step's messages with the input pauses; Wait, Cursor, Screenshot and Zoom send
// nothing (their waits and pictures are the caller's). When `gone` fires, the step ends within
// its current pause: the keys and the button it holds are released at once, nothing else is
// sent, and the result is kCallerLeft.
task<Error> sendStep(const InputSink& send, const Step& st, OnceSignal* gone = nullptr);

// What a request did, before anything is written: the computer route answers it as JSON, the
// MCP tool as its structured result beside an image block.
struct CursorAt {
  int64_t x = 0, y = 0;  // in the model's picture when mapped
  bool known = false;
};
struct ComputerDone {
  bool settled = false;
  int64_t waitedMs = 0;
  viewer::FramePtr frame;           // the latest frame once the actions were done
  std::optional<CursorAt> cursor;   // asked for by cursor_position
  std::optional<ScaledImage> shot;  // the settled screenshot, or the zoomed still
  double shotScale = 1;             // the picture's width over the device pixels it shows
  bool zoomed = false;              // the picture is a part of the screen (zoom)
};
struct ComputerRun {
  std::optional<ComputerError> err;
  Json candidates;         // a reference not on the screen: what is there by its name (model space)
  bool abandoned = false;  // the caller went away; nothing to answer
  Space space;             // the coordinate space the actions were read in
  ComputerDone done;
};

// Reads and performs the actions of `body` (a computer tool input, a computer action, or
// {"actions": [...]}, with the members beside them) on session `s`, waits for the screen to
// settle and takes the picture asked for. `gone` ends every wait (the run is then abandoned);
// stages are timed on `timing` when given; waited_ms counts from `start`.
task<ComputerRun> runComputer(Server& srv, std::shared_ptr<viewer::Session> s, std::string sid, Json body,
                              std::shared_ptr<OnceSignal> gone, http::StageClock* timing, Clock::time_point start);

// The answer of a run: ok, settled, waited_ms, frame, cursor, timings and screenshot. Without
// `frameAndData` the frame and the picture's bytes (mime_type, data) are left out, for callers
// that hand the picture over beside the answer.
Json computerJson(const ComputerDone& d, Json timings, bool frameAndData);

}  // namespace orvik::api
