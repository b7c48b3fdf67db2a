#pragma once
// Errors are values beside results. The text of an error is the message shown to the user,
// unchanged. `kind` marks errors that callers recognise by identity (also when wrapped); `id`
// is the stable name of the condition that the answers carry (X-Error-Code), set where the
// error is made, so that rewording a message never renames it.
#include <cstdint>
#include <string>
#include <utility>

namespace orvik {

enum class ErrKind {
  None = 0,
  NoFrame,            // "まだ 1 枚も画面が来ていません"
  OCRNotConfigured,   // text recognition not configured
  EulaNeeded,         // bridge terms must be accepted
  DialStatus,         // a WebSocket handshake answered with an HTTP status (see Error::code)
  Unknown,            // unknown bridge command
  Timeout,            // a deadline passed
  Closed,             // the connection or session is closed
};

// The stable names of what went wrong, in the order of the list the API description is built
// from (api/error_codes.h gives each its meaning). None: not named where the error was made,
// e.g. a text that came from a library.
enum class ErrCode : uint8_t {
  None = 0,
  Unauthorized,
  HostRefused,
  NotFound,
  MethodNotAllowed,
  BadRequest,
  NotJson,
  BodyTooLarge,
  HeaderTooLarge,
  BodyTimeout,
  MissingMember,
  UnknownInputType,
  UnknownAction,
  UnknownKey,
  BadScreen,
  SessionNotFound,
  SessionEnded,
  Conflict,
  WrongPasscode,
  CredentialsRequired,
  BadKey,
  BadDeviceId,
  DeviceUnknown,
  DeviceOffline,
  DeviceLocked,
  DeviceUnreachable,
  LookupFailed,
  SignallingFailed,
  AuthFailed,
  ConnectFailed,
  InputForbidden,
  NotReady,
  ConnectionLost,
  NoFrame,
  BadFrame,
  StillTimeout,
  ElementsTimeout,
  DeviceError,
  TargetNotFound,
  TextNotFound,
  TemplateNotFound,
  BadTemplateName,
  BadImage,
  TemplateTooLarge,
  RegionOutside,
  OcrUnavailable,
  OcrTimeout,
  OcrFailed,
  OcrNoBoxes,
  DecoderUnavailable,
  Unavailable,
  Timeout,
  Internal,
  RpcError,
  OriginRefused,
};
inline constexpr int kErrCodeCount = int(ErrCode::OriginRefused) + 1;

// The name an answer carries ("no_frame"); "" for None.
const char* errCodeName(ErrCode c);

struct Error {
  std::string msg;
  ErrKind kind = ErrKind::None;
  int code = 0;  // extra detail, e.g. the HTTP status of a refused handshake
  ErrCode id = ErrCode::None;

  Error() = default;
  Error(std::string m, ErrKind k = ErrKind::None, int c = 0) : msg(std::move(m)), kind(k), code(c) {}
  Error(const char* m) : msg(m) {}
  Error(ErrCode i, std::string m, ErrKind k = ErrKind::None, int c = 0) : msg(std::move(m)), kind(k), code(c), id(i) {}

  explicit operator bool() const { return !msg.empty() || kind != ErrKind::None; }
  bool is(ErrKind k) const { return kind == k; }
  const std::string& text() const { return msg; }

  // "%w": a new message around this error, keeping its identity.
  Error wrap(const std::string& prefix, const std::string& suffix = "") const {
    return Error(id, prefix + msg + suffix, kind, code);
  }
  // The same error named `i`: for a caller that knows what the condition is better than the
  // error's maker (a library's text in a route's words).
  Error as(ErrCode i) const {
    Error e = *this;
    e.id = i;
    return e;
  }
};

template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}
  Result(Error e) : err(std::move(e)) {}
  bool ok() const { return !err; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

}  // namespace orvik
