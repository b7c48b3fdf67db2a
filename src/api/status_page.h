#pragma once
// The status page served at the API's root.
#include <string>
#include <string_view>

namespace orvik::api {

// The page text held in the program, with the marker "{{STATE_FILE}}" once and "{{PORT}}" in
// the SSH hint.
extern const char* const kStatusPageTemplate;

// Replaces & < > and the double quote, in one left-to-right pass; the single quote stays.
std::string htmlEscape(std::string_view s);

// The template with its first state-file marker replaced by the escaped state-file path and
// every port marker by `port` (escaped too).
std::string renderStatusPage(std::string_view stateFile, std::string_view port = "7900");

// The port of a "host:port" listen address ("[::1]:7900" too); "7900", the default listener's,
// when it has none.
std::string listenPort(std::string_view addr);

}  // namespace orvik::api
