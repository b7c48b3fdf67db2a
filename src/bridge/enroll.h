#pragma once
// Enrolment with the vendrel bridge: a bridge account (e-mail address and password) is
// exchanged once for a handler id and token, with the bridge's terms of use accepted first when
// it publishes any. The result is saved as "vendrel.json" in the state directory, which serve
// reads when no bridge address is given on its command line.
//
// These calls block on the network (libcurl): bridge-login calls them directly (it has no loop);
// code on the loop would go through offloadBlocking().
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace orvik::bridge {

constexpr const char* kEnrollmentFile = "vendrel.json";

struct EulaDoc {
  std::string Version;
  std::string Hash;
  std::string Body;
};

struct Enrollment {
  std::string Bridge;  // the WebSocket address to dial, ending in "/ws"
  std::string ID;
  std::string Token;
  std::string Tenant;
  std::string Account;
  std::string At;  // local time of enrolment, RFC 3339 with whole seconds
  Json toJson() const;
};

struct EnrollArgs {
  std::string bridge;  // the address as the user wrote it
  std::string email;
  std::string password;
  std::string handlerName;
  bool acceptEula = false;
  std::string stateDir;
};

// On failure `err` holds the message; when it is ErrKind::EulaNeeded, `eula` holds the terms
// that must be accepted first.
struct EnrollResult {
  Enrollment value;
  Error err;
  EulaDoc eula;
  bool ok() const { return !err; }
};

// The bridge's base URL from an address as written: white space and trailing "/" dropped, a
// final "/ws" dropped, wss:// → https://, ws:// → http://.
Result<std::string> normaliseBridge(const std::string& addr);
// The WebSocket address saved for the client: `from` without trailing "/", https:// → wss://,
// http:// → ws://, then "/ws".
std::string wsAddress(const std::string& from);
// The current local time as RFC 3339 with whole seconds ("Z" when the offset is zero).

// The terms published at base + "/client/eula": a document, none (no terms), or an error when
// the request itself failed.
Result<std::optional<EulaDoc>> fetchEula(const std::string& base);

EnrollResult Enroll(const EnrollArgs& a);

// The saved enrolment of the state directory, or none when there is no usable file (missing,
// unreadable, malformed, or without id or token). Never an error.
std::optional<Enrollment> LoadEnrollment(const std::string& stateDir);

}  // namespace orvik::bridge
