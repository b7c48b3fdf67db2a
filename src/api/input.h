#pragma once
// One input description (mouse, wheel, keys, text) as the input endpoint, the action batches
// and target location share it, and the sending of its event messages with the pauses a
// device needs to see a real click or key press.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/error.h"
#include "core/json.h"

namespace orvik::viewer {
class Session;
}

namespace orvik::api {

struct InputReq {
  std::string Type;              // "type"
  std::optional<double> X, Y;    // "x", "y": frame pixels; absent means "where the pointer is"
  int64_t Button = 0;            // "button", sent as is
  double DX = 0, DY = 0;         // "dx", "dy" (scroll)
  std::string Code;              // "code" (key)
  std::vector<std::string> Codes;  // "codes" (keys), pressing order
  std::string Text;              // "text": what to type, or the target's name / screen text
  int64_t Delay = 0;             // "delay_ms": pause after this input inside a batch
  std::string Template;          // "template": stored template to target
  bool Exact = false;            // "exact"
  double Threshold = 0;          // "threshold": 0 or less means the layer's default

  // Located before it is performed: by template, or by name/screen text (except for "text",
  // whose Text is what to type).
  bool targeted() const;
  // Fills the fields from a request object; members matched by name, letter case ignored.
  void read(Reader& r);
};

// Reads one input description from a JSON value (an object or null); type errors are returned
// with the reader's text.
Result<InputReq> inputFromJson(const Json& v);

// The fixed pauses between the messages of one input. Devices drop a click whose button goes
// up in the same instant it went down, and need the pointer to arrive before the press.
inline constexpr auto kMovePause = std::chrono::milliseconds(30);   // after the move of a click
inline constexpr auto kPressPause = std::chrono::milliseconds(40);  // between button down and up
inline constexpr auto kClickGap = std::chrono::milliseconds(60);    // between the two clicks of a double click
inline constexpr auto kKeyPause = std::chrono::milliseconds(30);    // after each key down

// A key message: "kd" (down) or "ku" (up) with the key's code.
Json keyEvent(const char* t, const std::string& code);

// Where the input messages go: the session's SendInput in the program, a recorder in tests.
using InputSink = std::function<task<Error>(Json)>;

// The error of an input cut short because its caller left (`gone` fired): nobody reads it.
inline constexpr const char* kCallerLeft = "呼び出し元が去りました";

// A pause between the messages of one input that ends early when `gone` (may be null) fires.
// True when the caller is still there.
task<bool> inputPause(Clock::duration d, OnceSignal* gone);

// Sends the input's messages in order with their pauses; stops at the first send failure and
// returns it (messages already sent are not undone). Checks the input first. When `gone` fires
// during a pause, the keys or the button the input holds are released at once and nothing else
// is sent; the result is then kCallerLeft.
task<Error> doInputTo(const InputSink& send, const InputReq& in, OnceSignal* gone = nullptr);
task<Error> doInput(viewer::Session& s, const InputReq& in);

}  // namespace orvik::api
