#pragma once
// Stable names for the error answers, so a program can branch on what went wrong without
// reading the (Japanese) message. Every error answer carries its name in the X-Error-Code
// header; the body stays {"error": message}.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/http.h"

namespace orvik::api {

struct ErrorCodeInfo {
  ErrCode id;
  int status;            // the usual status of the condition (some share a code across statuses)
  const char* meaning;   // one line, for the API description
  const char* sentence;  // an English sentence for a model: what happened and what to do next
  const char* code = "";  // the name answers carry: errCodeName(id)
};

// Every name an answer can carry, each once, in a fixed order.
const std::vector<ErrorCodeInfo>& errorCodes();

// The English sentence of a name (errorCodes()); a generic one for a name not listed there.
std::string errorSentence(std::string_view code);

// The name of an error's answer: the one the error carries from where it was made; else
// `otherwise`, given by a route that passes on a text from outside (a library, the device) and
// knows what it means. Only an error with neither is named by the fallback below, from its text
// (a forgotten name in our code is then logged, as "named from its text").
ErrCode errorCodeOf(int status, const Error& e, ErrCode otherwise = ErrCode::None);
// The error answer of `e`, named by errorCodeOf.
void writeError(http::Response& res, int status, const Error& e, ErrCode otherwise = ErrCode::None);
// An error answer for a text alone, named by the fallback.
void writeErr(http::Response& res, int status, const std::string& msg);

// How many answers were named by the fallback since the program started (for the tests).
size_t fallbackNamings();

// The fallback: the name of an error answer from its status and message. Messages of action batches
// ("inputs[2]: ...", "actions[0]: ...") are named by the message of the failing step. A message
// not known here is named by its status ("bad_request", "not_found", ...).
std::string errorCodeFor(int status, std::string_view msg);

}  // namespace orvik::api
