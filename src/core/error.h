#pragma once
// Errors are values beside results. The text of an error is the message shown to the user,
// unchanged. `kind` marks errors that callers recognise by identity (also when wrapped).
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

struct Error {
  std::string msg;
  ErrKind kind = ErrKind::None;
  int code = 0;  // extra detail, e.g. the HTTP status of a refused handshake

  Error() = default;
  Error(std::string m, ErrKind k = ErrKind::None, int c = 0) : msg(std::move(m)), kind(k), code(c) {}
  Error(const char* m) : msg(m) {}

  explicit operator bool() const { return !msg.empty() || kind != ErrKind::None; }
  bool is(ErrKind k) const { return kind == k; }
  const std::string& text() const { return msg; }

  // "%w": a new message around this error, keeping its identity.
  Error wrap(const std::string& prefix, const std::string& suffix = "") const {
    return Error(prefix + msg + suffix, kind, code);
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
