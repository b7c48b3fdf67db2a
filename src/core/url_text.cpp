#include "core/url_text.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace orvik {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string percentEncode(std::string_view s, bool spaceAsPlus) {
  boost::urls::encoding_opts opt;
  opt.space_as_plus = spaceAsPlus;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opt);
}

std::optional<std::string> percentDecodeStrict(std::string_view s, bool plusIsSpace) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = plusIsSpace;
  std::string out;
  out.reserve(pct->decoded_size());
  for (char c : boost::urls::decode_view(*pct, opt)) out += c;
  return out;
}

std::string percentDecodeLenient(std::string_view s, bool plusIsSpace) {
  if (auto d = percentDecodeStrict(s, plusIsSpace)) return std::move(*d);
  // Stray "%" signs stand for themselves. Boost.URL has no lenient decoding (it refuses the
  // whole text), so they are escaped here by hand and the rest decodes as usual.
  std::string fixed;
  fixed.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && !(i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]))) fixed += "%25";
    else fixed += s[i];
  }
  return percentDecodeStrict(fixed, plusIsSpace).value_or(std::string(s));
}

}  // namespace orvik
