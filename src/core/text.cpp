/*
 * Converts raw values to text and back: Base64, durations, UTF-8, quoting, hex, splitting,
 * integers and printf-style formatting. The functions keep no state between calls. Both Base64
 * variants share one encoder and one decoder, steered by flags. utf8Next is the decoder under
 * utf8Valid, trimSpace and goQuote, whose loops rely on it moving forward at each call, and strf
 * writes the hex digits of dumps and escapes.
 */
#include "core/text.h"

#include <cstdarg>
#include <cstdio>

namespace orvik {

static const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each 3 bytes to four 6-bit indexes into alpha, which must hold 64 characters. The size is
// exact from the start: 4 bytes give full = 1 and rest = 1, so 8 characters with padding and 4 + 2
// = 6 without.
static std::string encode(const void* data, size_t n, const char* alpha, bool pad) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t full = n / 3, rest = n % 3;
  std::string out(full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  // Written through a pointer into a buffer of the final size: pictures of hundreds of
  // kilobytes go to models this way, and appending a character at a time costs four times as much.
  char* o = out.data();
  for (size_t k = 0; k < full; ++k, p += 3, o += 4) {
    uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    o[0] = alpha[(v >> 18) & 63];
    o[1] = alpha[(v >> 12) & 63];
    o[2] = alpha[(v >> 6) & 63];
    o[3] = alpha[v & 63];
  }
  if (rest == 1) {
    // The lone byte fills the top of the 24 bits, leaving the second character's low four bits
    // zero: 0x4D becomes "TQ", or "TQ==" padded.
    uint32_t v = uint32_t(p[0]) << 16;
    o[0] = alpha[(v >> 18) & 63];
    o[1] = alpha[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8);
    o[0] = alpha[(v >> 18) & 63];
    o[1] = alpha[(v >> 12) & 63];
    o[2] = alpha[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
  return out;
}

std::string b64Encode(const void* data, size_t n) { return encode(data, n, kStd, true); }
std::string b64UrlEncodeRaw(const void* data, size_t n) { return encode(data, n, kUrl, false); }

// Returns the 6-bit value or -1. The url flag admits only its own pair for 62 and 63, so '-' fails
// in standard text and '+' in URL-safe text.
static int val(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (!url && c == '+') return 62;
  if (!url && c == '/') return 63;
  if (url && c == '-') return 62;
  if (url && c == '_') return 63;
  return -1;
}

// Strict decoding as Go's encoding/base64 does it: padded input must be a multiple of 4
// with correct padding; unused trailing bits must be zero.
static std::optional<std::string> decode(std::string_view s, bool url, bool pad) {
  std::string out;
  out.reserve(s.size() * 3 / 4);
  size_t n = s.size();
  if (pad && n % 4 != 0) return std::nullopt;
  size_t i = 0;
  while (i < n) {
    int q[4];
    int cnt = 0;
    int padding = 0;
    for (; cnt < 4 && i < n; ++cnt, ++i) {
      char c = s[i];
      if (pad && c == '=') {
        // padding only at the end of the final quantum
        if (cnt < 2) return std::nullopt;
        // All that follows must be '=' and must complete this very group. "TQ======" passes the
        // length test but fails here, as cnt 2 plus padding 6 is not 4.
        for (size_t j = i; j < n; ++j)
          if (s[j] != '=') return std::nullopt;
        padding = static_cast<int>(n - i);
        if (cnt + padding != 4) return std::nullopt;
        i = n;
        break;
      }
      int v = val(c, url);
      if (v < 0) return std::nullopt;
      q[cnt] = v;
    }
    // One character carries 6 bits, less than a byte; this also refuses unpadded text of length 4k
    // + 1.
    if (cnt == 1) return std::nullopt;
    if (cnt == 4) {
      uint32_t v = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
      out += char(v >> 16);
      out += char((v >> 8) & 0xff);
      out += char(v & 0xff);
    } else if (cnt == 3) {
      // Three characters hold 18 bits for 2 bytes, so the last two must be zero: "TWE=" passes,
      // but in "TWF=" the F is 5, and 5 & 3 is 1.
      if (q[2] & 3) return std::nullopt;
      uint32_t v = (q[0] << 18) | (q[1] << 12) | (q[2] << 6);
      out += char(v >> 16);
      out += char((v >> 8) & 0xff);
    } else if (cnt == 2) {
      if (q[1] & 15) return std::nullopt;
      uint32_t v = (q[0] << 18) | (q[1] << 12);
      out += char(v >> 16);
    }
    if (!pad && cnt < 4 && i < n) return std::nullopt;
    (void)padding;
  }
  return out;
}

std::optional<std::string> b64Decode(std::string_view s) { return decode(s, false, true); }
std::optional<std::string> b64UrlDecodeRaw(std::string_view s) { return decode(s, true, false); }
// Line breaks are removed before decoding, so they do not count towards the multiple of 4; other
// stray characters, blanks included, still make it fail.
std::optional<std::string> b64DecodeStdLenient(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') t += c;
  return decode(t, false, true);
}

std::string durationText(std::chrono::nanoseconds d) {
  long long ns = d.count();
  bool neg = ns < 0;
  if (neg) ns = -ns;
  // Rounding works on the magnitude, so halves go away from zero: 59.5 s gives 60 and prints
  // "1m0s", -1.5 s prints "-2s". A value that rounds to zero loses its minus sign.
  long long secs = (ns + 500000000LL) / 1000000000LL;  // half a second rounds up
  long long h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  std::string out = neg && secs ? "-" : "";
  if (h) out += std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  else if (m) out += std::to_string(m) + "m" + std::to_string(s) + "s";
  else out += std::to_string(s) + "s";
  return out;
}

std::string goDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating as unsigned is defined even for the smallest 64-bit value, whose magnitude does not
  // fit in long long.
  unsigned long long u = neg ? -(unsigned long long)ns : (unsigned long long)ns;
  std::string out;
  // Splits v into a whole part and fraction text by peeling digits off the low end: 1500000 with
  // prec 6 gives 1 and ".5". A zero fraction yields no point at all.
  auto frac = [](unsigned long long v, int prec) {
    // v has prec decimal digits of fraction; drop trailing zeros
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int dgt = v % 10;
      print = print || dgt != 0;
      if (print) digits.insert(digits.begin(), char('0' + dgt));
      v /= 10;
    }
    return std::make_pair(v, print ? "." + digits : std::string());
  };
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000) { return (neg ? "-" : "") + std::to_string(u) + "ns"; }
    else if (u < 1000000) { prec = 3; unit = "µs"; }
    else { prec = 6; unit = "ms"; }
    auto [w, f] = frac(u, prec);
    return (neg ? "-" : "") + std::to_string(w) + f + unit;
  }
  auto [secs, f] = frac(u, 9);
  unsigned long long h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  // Minutes show even at zero once there are hours, so 3600.5 s reads "1h0m0.5s".
  if (h) out = std::to_string(h) + "h" + std::to_string(m) + "m";
  else if (secs >= 60) out = std::to_string(m) + "m";
  out += std::to_string(s) + f + "s";
  return (neg ? "-" : "") + out;
}

// The caller must ensure i < s.size(). Bad input moves i by just one byte, so calling loops still
// end and decoding resumes at the next byte.
char32_t utf8Next(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) { i += 1; return c; }
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    char32_t r = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    i += 2;
    return r;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    // Refuses overlong forms and surrogates: ED A0 80 works out to 0xD800 and falls through to the
    // one-byte U+FFFD result.
    if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) { i += 3; return r; }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) { i += 4; return r; }
  }
  i += 1;
  return 0xFFFD;
}

// Does not check c: a surrogate or a value above 0x10FFFF would come out as bytes that utf8Next
// refuses.
void utf8Append(std::string& out, char32_t c) {
  if (c < 0x80) out += char(c);
  else if (c < 0x800) { out += char(0xC0 | (c >> 6)); out += char(0x80 | (c & 0x3F)); }
  else if (c < 0x10000) { out += char(0xE0 | (c >> 12)); out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F)); }
  else { out += char(0xF0 | (c >> 18)); out += char(0x80 | ((c >> 12) & 0x3F)); out += char(0x80 | ((c >> 6) & 0x3F)); out += char(0x80 | (c & 0x3F)); }
}

bool utf8Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t before = i;
    char32_t c = utf8Next(s, i);
    // A real U+FFFD takes three bytes, so a length of 1 marks the decoder's error result.
    if (c == 0xFFFD && i - before == 1 && static_cast<unsigned char>(s[before]) >= 0x80) return false;
  }
  return true;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return c >= 0x2000 && c <= 0x200A;
}

std::string trimSpace(std::string_view s) {
  size_t start = 0, end = s.size();
  // leading
  while (start < end) {
    size_t i = start;
    char32_t c = utf8Next(s, i);
    if (!isUnicodeSpace(c)) break;
    start = i;
  }
  // trailing: walk forward remembering the end of the last non-space rune
  size_t i = start, lastEnd = start;
  while (i < end) {
    char32_t c = utf8Next(s, i);
    if (!isUnicodeSpace(c)) lastEnd = i;
  }
  return std::string(s.substr(start, lastEnd - start));
}

static bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c < 0xA0) return false;
  if (c == 0xAD) return false;
  if (c >= 0x2028 && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c == 0xFEFF || c == 0xFFFD + 100) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (isUnicodeSpace(c) && c != ' ') return false;
  return true;
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t before = i;
    char32_t c = utf8Next(s, i);
    if (c == 0xFFFD && i - before == 1 && static_cast<unsigned char>(s[before]) >= 0x80) {
      out += strf("\\x%02x", static_cast<unsigned char>(s[before]));
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
    }
    if (printable(c)) {
      out.append(s.substr(before, i - before));
    } else if (c < 0x80) {
      out += strf("\\x%02x", unsigned(c));
    } else if (c < 0x10000) {
      out += strf("\\u%04x", unsigned(c));
    } else {
      out += strf("\\U%08x", unsigned(c));
    }
  }
  out += '"';
  return out;
}

std::string hexSpaced(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += strf("%02x", p[i]);
  }
  return out;
}

std::string hexLower(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += strf("%02x", p[i]);
  return out;
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    // After a trailing separator start equals s.size(), which substr accepts, giving the final
    // empty piece.
    start = at + 1;
  }
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  unsigned long long v = 0;
  const unsigned long long limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so v cannot overflow. With v = 922337203685477580 and a positive
    // sign, digit 7 gives a bound equal to v and passes, while digit 8 gives a bound one lower and
    // is refused.
    if (v > (limit - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // Unsigned subtraction wraps, so a magnitude of 9223372036854775808 becomes the smallest int64
  // without signed overflow.
  if (neg) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n > 0 ? n : 0, '\0');
  // The measuring call used up ap, hence the copy. The n + 1 lets vsnprintf put its terminator on
  // the string's own; a failed or empty format leaves out empty.
  if (n > 0) std::vsnprintf(out.data(), n + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

}  // namespace orvik
