#pragma once
// Small text helpers shared by every module.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

using Bytes = std::vector<uint8_t>;

// Base64 (RFC 4648). Decoders return nullopt on malformed input.
std::string b64Encode(const void* data, size_t n);                 // standard, padded
inline std::string b64Encode(std::string_view s) { return b64Encode(s.data(), s.size()); }
inline std::string b64Encode(const Bytes& b) { return b64Encode(b.data(), b.size()); }
std::string b64UrlEncodeRaw(const void* data, size_t n);           // URL-safe, no padding
std::optional<std::string> b64Decode(std::string_view s);          // standard, padded
std::optional<std::string> b64DecodeStdLenient(std::string_view s); // standard, padded; CR/LF ignored
std::optional<std::string> b64UrlDecodeRaw(std::string_view s);    // URL-safe, no padding

// Go's duration text of a value rounded to whole seconds: 0s, 45s, 1m0s, 1h0m0s, 2h3m4s.
std::string durationText(std::chrono::nanoseconds d);
// Go's %v of a time.Duration with sub-second parts (e.g. 1.5s, 250ms).
std::string goDuration(std::chrono::nanoseconds d);

// Go's %q: double-quoted, with \" \\ and escapes for non-printable characters; printable
// non-ASCII characters stay as they are. Invalid UTF-8 bytes are shown as \x.. escapes.
std::string goQuote(std::string_view s);

// "% x": bytes as lower-case hexadecimal pairs separated by blanks.
std::string hexSpaced(const uint8_t* p, size_t n);
std::string hexLower(const uint8_t* p, size_t n);

// UTF-8: decode one code point at s[i]; invalid bytes read as U+FFFD with length 1.
char32_t utf8Next(std::string_view s, size_t& i);
void utf8Append(std::string& out, char32_t c);
bool utf8Valid(std::string_view s);

// The pieces of s between the separators, empty ones included: one piece for a text without
// one, "" for an empty text. Views into s.
std::vector<std::string_view> splitOn(std::string_view s, char sep);

// Trims ASCII and Unicode white space at both ends (Go's strings.TrimSpace).
std::string trimSpace(std::string_view s);
bool isUnicodeSpace(char32_t c);

// Go's strconv.ParseInt(s, 10, 64) without errors: nullopt when s is not exactly a number.
std::optional<int64_t> parseInt64(std::string_view s);

// printf into a std::string.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvik
