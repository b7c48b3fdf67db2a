#pragma once
// The status page served at the API's root.
#include <string>
#include <string_view>

namespace orvik::api {

// The page text held in the program, with the marker "{{STATE_FILE}}" once.
extern const char* const kStatusPageTemplate;

// Replaces & < > and the double quote, in one left-to-right pass; the single quote stays.
std::string htmlEscape(std::string_view s);

// The template with its first marker replaced by the escaped state-file path.
std::string renderStatusPage(std::string_view stateFile);

}  // namespace orvik::api
