// The OCR command's table output as the program reads it, then the text search over the words
// it gives (the path every find-text request takes after recognition).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vision/text_search.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The last line is the query, the rest the command's output.
  auto nl = in.rfind('\n');
  std::string_view query = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto parsed = vision::parseTSV(in);
  for (const auto& w : parsed.words) {
    if (w.Text.empty()) std::abort();  // rows without text are dropped
    (void)dumpCompact(w.toJson());  // as an answer carries it
  }
  if (!parsed.words.empty()) {
    (void)vision::groupLines(parsed.words);
    (void)vision::matchOf(parsed.words);
    (void)vision::FindText(parsed.words, query, false);
    (void)vision::FindText(parsed.words, query, true);
  }
  return 0;
}
