#pragma once
// Text search over recognised words, and name matching for UI elements. Pure functions.
//  * parseTSV reads the OCR command's table (tesseract's TSV layout, any column order).
//  * FindText finds a word or a phrase (also across words recognised separately on one line),
//    without regard to case and white space unless exact.
//  * norm / nameScore compare an element's name with what the agent asked for.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "vision/search.h"

namespace orvik::vision {

struct Word : Placed {
  std::string Text;  // trimmed
  double Conf = -1;  // 0..100, or -1 when the output has no confidence

  Json toJson() const;  // {"text","x","y","w","h","cx","cy","conf"} in this order
};

struct ParsedTSV {
  std::vector<Word> words;
  bool table = false;  // the header named left, top, width, height and text
};

// Header line first; rows with an empty text or a confidence in [0, 30) are dropped.
ParsedTSV parseTSV(std::string_view out);

// Unicode simple lower-casing (Latin-1, Latin Extended-A and Additional, Greek, Cyrillic,
// Armenian, full-width Latin), then every Unicode white-space character removed. Invalid UTF-8
// bytes become U+FFFD.
std::string squash(std::string_view s);

// Words grouped into lines by their centres' height, each line sorted by X.
std::vector<std::vector<Word>> groupLines(const std::vector<Word>& words);

// The union box of the words; Score = mean confidence / 100. words must not be empty.
Match matchOf(const std::vector<Word>& words);

// Hits for the query: single words first; only when none matches (and not exact), phrases
// across the words of one line. Exact compares the trimmed query with each word byte for byte.
std::vector<Match> FindText(const std::vector<Word>& words, std::string_view query, bool exact);

// Unicode lower-casing of one code point (simple mapping; others unchanged).
char32_t lowerRune(char32_t c);
std::string toLower(std::string_view s);

// Fields split at runs of Unicode white space, joined by single blanks, lower-cased.
std::string norm(std::string_view s);

// 1 for equal names, 0.92 for a prefix or suffix, containment by byte length * 0.85, else 0
// (exact: 1 or 0). Both sides normalised first; an empty side scores 0. Names are also
// compared as a person reads them (plainName of both sides), and the better score counts.
double nameScore(std::string_view name, std::string_view query, bool exact);

// A name as applications write it, reduced to what a person reads: blanks around it trimmed,
// an accelerator suffix ("Save  Ctrl+S", "Save\tCtrl+S", "Quit (Ctrl+Q)"), a trailing ellipsis
// ("Save As…", "Open...") and a mnemonic in brackets ("保存(_S)") dropped, mnemonic markers
// removed ("_File", "&File"; a doubled marker stands for itself). Case and inner blanks are
// kept. For scoring only: answers show the name as the device sent it.
std::string plainName(std::string_view s);

// FindText for a target given by name: when the query as given is not on the screen, its
// plainName is looked for (a label drawn as "Save As…" reads as "Save As..." or "Save As").
// Words that are the whole name come before words that merely contain it (for a name of one
// character, the best read of them first). Exact and of several words: words of one line,
// each equal to the name's word.
std::vector<Match> FindName(const std::vector<Word>& words, std::string_view query, bool exact);

}  // namespace orvik::vision
