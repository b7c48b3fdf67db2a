#pragma once
// Percent-encoding, one way for the whole program (Boost.URL does the work).
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) stay, every other byte becomes %XX in upper case; with
// `spaceAsPlus` a blank becomes "+" (form encoding of a query component).
std::string percentEncode(std::string_view s, bool spaceAsPlus);

// Decodes %XX escapes (and "+" as a blank with `plusIsSpace`); nullopt when an escape is
// incomplete or not hexadecimal.
std::optional<std::string> percentDecodeStrict(std::string_view s, bool plusIsSpace);

// The same, but a "%" that starts no valid escape is kept as it is, as a lenient reader of a
// request line does.
std::string percentDecodeLenient(std::string_view s, bool plusIsSpace);

}  // namespace orvik
