#pragma once
// Raw member text of a JSON object: the bytes of a member's value exactly as they were sent.
// Parsing and re-serialising would change them (number forms, escapes, member order, blanks),
// and the proxied request body must reach the local API unchanged.
#include <optional>
#include <string>
#include <string_view>

namespace orvik::bridge {

// The raw text of the top-level member `key` of the JSON object in `objText`, from the first
// byte of its value to the last (surrounding white space excluded). The key is matched as
// the rest of the program matches members: an exact match preferred (the last one when a key
// repeats, as the parsed value is the last one), otherwise the first key equal without regard
// to ASCII case. nullopt when there is no such member or the text is not a JSON object.
std::optional<std::string> rawMember(std::string_view objText, std::string_view key);

}  // namespace orvik::bridge
