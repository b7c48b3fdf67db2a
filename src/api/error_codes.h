#pragma once
// Stable names for the error answers, so a program can branch on what went wrong without
// reading the (Japanese) message. Every error answer carries its name in the X-Error-Code
// header; the body stays {"error": message}.
#include <string>
#include <string_view>
#include <vector>

namespace orvik::api {

inline constexpr const char* kErrorCodeHeader = "X-Error-Code";

struct ErrorCodeInfo {
  const char* code;
  int status;           // the usual status of the condition (some share a code across statuses)
  const char* meaning;   // one line, for the API description
  const char* sentence;  // an English sentence for a model: what happened and what to do next
};

// Every name an answer can carry, each once, in a fixed order.
const std::vector<ErrorCodeInfo>& errorCodes();

// The English sentence of a name (errorCodes()); a generic one for a name not listed there.
std::string errorSentence(std::string_view code);

// The name of an error answer, from its status and message. Messages of action batches
// ("inputs[2]: ...", "actions[0]: ...") are named by the message of the failing step. A message
// not known here is named by its status ("bad_request", "not_found", ...).
std::string errorCodeFor(int status, std::string_view msg);

}  // namespace orvik::api
