#include "vision/text_search.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include "core/text.h"

namespace orvik::vision {

namespace {

// Upper-case letters whose lower case is the next code point (pairs starting at an even or an
// odd code point), inclusive ranges.
struct PairRange {
  char32_t lo, hi;
};
constexpr PairRange kEvenPairs[] = {
    {0x0100, 0x012F}, {0x0132, 0x0137}, {0x014A, 0x0177}, {0x0182, 0x0185}, {0x01A0, 0x01A5},
    {0x01DE, 0x01EF}, {0x01F8, 0x021F}, {0x0222, 0x0233}, {0x0246, 0x024F}, {0x0370, 0x0373},
    {0x03D8, 0x03EF}, {0x0460, 0x0481}, {0x048A, 0x04BF}, {0x04D0, 0x052F}, {0x1E00, 0x1E95},
    {0x1EA0, 0x1EFF}, {0x2C80, 0x2CE3}, {0xA640, 0xA66D}, {0xA680, 0xA69B}, {0xA722, 0xA72F},
    {0xA732, 0xA76F},
};
constexpr PairRange kOddPairs[] = {
    {0x0139, 0x0148}, {0x0179, 0x017E}, {0x01B3, 0x01B6}, {0x01CD, 0x01DC}, {0x04C1, 0x04CE},
};

}  // namespace

char32_t lowerRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Latin-1
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c < 0x100) return c;
  for (const auto& r : kEvenPairs) {
    if (c >= r.lo && c <= r.hi) return (c % 2 == 0) ? c + 1 : c;
  }
  for (const auto& r : kOddPairs) {
    if (c >= r.lo && c <= r.hi) return (c % 2 == 1) ? c + 1 : c;
  }
  switch (c) {
    case 0x0130: return 0x0069;  // İ -> i (simple mapping)
    case 0x0178: return 0x00FF;  // Ÿ
    case 0x0181: return 0x0253;
    case 0x0186: return 0x0254;
    case 0x0187: return 0x0188;
    case 0x0189: return 0x0256;
    case 0x018A: return 0x0257;
    case 0x018B: return 0x018C;
    case 0x018E: return 0x01DD;
    case 0x018F: return 0x0259;
    case 0x0190: return 0x025B;
    case 0x0191: return 0x0192;
    case 0x0193: return 0x0260;
    case 0x0194: return 0x0263;
    case 0x0196: return 0x0269;
    case 0x0197: return 0x0268;
    case 0x0198: return 0x0199;
    case 0x019C: return 0x026F;
    case 0x019D: return 0x0272;
    case 0x019F: return 0x0275;
    case 0x01A7: return 0x01A8;
    case 0x01A9: return 0x0283;
    case 0x01AC: return 0x01AD;
    case 0x01AE: return 0x0288;
    case 0x01AF: return 0x01B0;
    case 0x01B1: return 0x028A;
    case 0x01B2: return 0x028B;
    case 0x01B7: return 0x0292;
    case 0x01B8: return 0x01B9;
    case 0x01BC: return 0x01BD;
    case 0x01C4: return 0x01C6;
    case 0x01C5: return 0x01C6;
    case 0x01C7: return 0x01C9;
    case 0x01C8: return 0x01C9;
    case 0x01CA: return 0x01CC;
    case 0x01CB: return 0x01CC;
    case 0x01F1: return 0x01F3;
    case 0x01F2: return 0x01F3;
    case 0x01F4: return 0x01F5;
    case 0x01F6: return 0x0195;
    case 0x01F7: return 0x01BF;
    case 0x0220: return 0x019E;
    // Greek
    case 0x0376: return 0x0377;
    case 0x037F: return 0x03F3;
    case 0x0386: return 0x03AC;
    case 0x038C: return 0x03CC;
    case 0x038E: return 0x03CD;
    case 0x038F: return 0x03CE;
    case 0x03CF: return 0x03D7;
    case 0x03F4: return 0x03B8;
    case 0x03F7: return 0x03F8;
    case 0x03F9: return 0x03F2;
    case 0x03FA: return 0x03FB;
    case 0x03FD: return 0x037B;
    case 0x03FE: return 0x037C;
    case 0x03FF: return 0x037D;
    // Cyrillic
    case 0x04C0: return 0x04CF;
    // Latin Extended Additional: capital sharp s
    case 0x1E9E: return 0x00DF;
    // Letterlike symbols
    case 0x2126: return 0x03C9;  // Ohm sign
    case 0x212A: return 0x006B;  // Kelvin sign
    case 0x212B: return 0x00E5;  // Angstrom sign
    default: break;
  }
  if (c >= 0x0388 && c <= 0x038A) return c + 37;
  if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return c + 32;
  if (c >= 0x0400 && c <= 0x040F) return c + 80;
  if (c >= 0x0410 && c <= 0x042F) return c + 32;
  if (c >= 0x0531 && c <= 0x0556) return c + 48;     // Armenian
  if (c >= 0x10A0 && c <= 0x10C5) return c + 7264;   // Georgian
  if (c >= 0x1F08 && c <= 0x1F6F && (c & 0xF) >= 8) {  // Greek extended: capitals at +8
    const char32_t block = c & ~char32_t(0xF);
    if (block == 0x1F10 || block == 0x1F40) return (c & 0xF) <= 0xD ? c - 8 : c;
    if (block == 0x1F50) return c % 2 == 1 ? c - 8 : c;
    return c - 8;
  }
  if (c >= 0x2160 && c <= 0x216F) return c + 16;  // Roman numerals
  if (c >= 0x24B6 && c <= 0x24CF) return c + 26;  // circled letters
  if (c >= 0x2C00 && c <= 0x2C2F) return c + 48;  // Glagolitic
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;  // full-width Latin
  if (c >= 0x10400 && c <= 0x10427) return c + 40;  // Deseret
  return c;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8Append(out, lowerRune(utf8Next(s, i)));
  }
  return out;
}

std::string squash(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = utf8Next(s, i);
    if (isUnicodeSpace(c)) continue;
    utf8Append(out, lowerRune(c));
  }
  return out;
}

std::string norm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingBlank = false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t c = utf8Next(s, i);
    if (isUnicodeSpace(c)) {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out.push_back(' ');
    pendingBlank = false;
    utf8Append(out, lowerRune(c));
  }
  return out;
}

namespace {

double scoreNormed(const std::string& n, const std::string& q, bool exact) {
  if (n.empty() || q.empty()) return 0;
  if (n == q) return 1;
  if (exact) return 0;
  if (n.size() >= q.size() && n.compare(0, q.size(), q) == 0) return 0.92;
  if (n.size() >= q.size() && n.compare(n.size() - q.size(), q.size(), q) == 0) return 0.92;
  if (n.find(q) != std::string::npos) return double(q.size()) * 0.85 / double(n.size());
  return 0;
}

// Code points with their byte offsets, for the suffix rules of plainName.
struct Runes {
  std::vector<char32_t> c;
  std::vector<size_t> at;  // byte offset of each, plus the end
};

Runes runesOf(std::string_view s) {
  Runes r;
  size_t i = 0;
  while (i < s.size()) {
    r.at.push_back(i);
    r.c.push_back(utf8Next(s, i));
  }
  r.at.push_back(s.size());
  return r;
}

std::string_view trimBlanks(std::string_view s) {
  Runes r = runesOf(s);
  size_t a = 0, b = r.c.size();
  while (a < b && isUnicodeSpace(r.c[a])) ++a;
  while (b > a && isUnicodeSpace(r.c[b - 1])) --b;
  return s.substr(r.at[a], r.at[b] - r.at[a]);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return out;
}

bool isModifier(std::string_view t) {
  static const char* const kMods[] = {"ctrl", "control", "shift", "alt", "altgr", "super", "meta", "cmd",
                                      "command", "option", "opt", "hyper", "win", "primary", "strg"};
  const std::string l = lowerAscii(t);
  for (const char* m : kMods)
    if (l == m) return true;
  return false;
}

bool isKeyName(std::string_view t) {
  static const char* const kKeys[] = {"del", "delete", "ins", "insert", "esc", "escape", "enter", "return",
                                      "tab", "space", "backspace", "home", "end", "pgup", "pgdn", "pageup",
                                      "pagedown", "page_up", "page_down", "up", "down", "left", "right",
                                      "plus", "minus", "print", "pause", "menu", "break"};
  const std::string l = lowerAscii(t);
  for (const char* k : kKeys)
    if (l == k) return true;
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f' && l[1] >= '1' && l[1] <= '9' &&
      (l.size() == 2 || (l[2] >= '0' && l[2] <= '9')))
    return true;  // F1 .. F39
  return false;
}

// One code point that is not a blank.
bool isOneKey(std::string_view t) {
  Runes r = runesOf(t);
  return r.c.size() == 1 && !isUnicodeSpace(r.c[0]);
}

bool isMacModifier(char32_t c) { return c == 0x2318 || c == 0x21E7 || c == 0x2325 || c == 0x2303; }  // ⌘ ⇧ ⌥ ⌃

// A key combination as menus show it: "Ctrl+S", "Shift+Ctrl+Z", "Ctrl++", "⇧⌘S"; or, with
// `bare`, a named key alone ("Delete", "F5"). A single letter alone is never one.
bool isAccelerator(std::string_view t, bool bare) {
  if (t.empty()) return false;
  Runes r = runesOf(t);
  size_t mods = 0;
  while (mods < r.c.size() && isMacModifier(r.c[mods])) ++mods;
  if (mods > 0) {
    std::string_view key = t.substr(r.at[mods]);
    return isOneKey(key) || isKeyName(key);
  }
  // Split at '+' (or '-' when every piece before it is a modifier); "Ctrl++" ends in the key '+'.
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if ((t[i] == '+' || t[i] == '-') && i > start) {
      parts.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(t.substr(start));
  if (parts.size() < 2) return bare && isKeyName(t);
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (!isModifier(parts[i])) return false;
  std::string_view key = parts.back();
  return isOneKey(key) || isKeyName(key);
}

// Drops an accelerator suffix: after a tab, after two or more blanks, in brackets after a
// blank, or after one blank when it names a modifier.
std::string_view dropAccelerator(std::string_view s) {
  Runes r = runesOf(s);
  const size_t n = r.c.size();
  // The last run of blanks inside the text.
  size_t end = n;
  while (end > 0 && !isUnicodeSpace(r.c[end - 1])) --end;
  if (end == 0) return s;
  size_t begin = end;
  while (begin > 0 && isUnicodeSpace(r.c[begin - 1])) --begin;
  if (begin == 0) return s;
  std::string_view head = s.substr(0, r.at[begin]);
  std::string_view tail = s.substr(r.at[end]);
  bool wide = end - begin >= 2;
  for (size_t i = begin; i < end; ++i) wide = wide || r.c[i] == '\t';
  if (tail.size() > 2 && tail.front() == '(' && tail.back() == ')') {
    if (isAccelerator(tail.substr(1, tail.size() - 2), true)) return head;
    return s;
  }
  if (isAccelerator(tail, wide)) return head;
  return s;
}

std::string_view dropEllipsis(std::string_view s) {
  for (std::string_view e : {std::string_view("\u2026"), std::string_view("...")})
    if (s.size() > e.size() && s.substr(s.size() - e.size()) == e) return trimBlanks(s.substr(0, s.size() - e.size()));
  return s;
}

// "保存(_S)" / "保存(&S)": a mnemonic shown in brackets after the label.
std::string_view dropBracketMnemonic(std::string_view s) {
  if (s.size() < 5 || s.back() != ')') return s;
  size_t open = s.rfind('(');
  if (open == std::string_view::npos || open == 0) return s;
  std::string_view in = s.substr(open + 1, s.size() - open - 2);
  if (in.size() < 2 || (in[0] != '_' && in[0] != '&') || !isOneKey(in.substr(1))) return s;
  return trimBlanks(s.substr(0, open));
}

}  // namespace

std::string plainName(std::string_view s) {
  std::string_view v = trimBlanks(s);
  v = trimBlanks(dropAccelerator(v));
  for (int i = 0; i < 2; ++i) v = dropBracketMnemonic(dropEllipsis(v));
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if ((c == '_' || c == '&') && i + 1 < v.size()) {
      char next = v[i + 1];
      if (next == c) {  // a doubled marker is the character itself
        out.push_back(c);
        ++i;
        continue;
      }
      if (next != ' ' && next != '\t') continue;  // marks the next character as the mnemonic
    }
    out.push_back(c);
  }
  return std::string(trimBlanks(out));
}

double nameScore(std::string_view name, std::string_view query, bool exact) {
  const std::string n = norm(name), q = norm(query);
  double s = scoreNormed(n, q, exact);
  if (s >= 1) return s;
  // The agent's query may be written as a person reads it or as the device wrote it.
  const std::string pn = norm(plainName(name)), pq = norm(plainName(query));
  if (pn != n) s = std::max(s, scoreNormed(pn, q, exact));
  if (pq != q) s = std::max(s, scoreNormed(pn, pq, exact));
  return s;
}

namespace {

// Hits that are the whole word first ("Document" before ".../Documents/notes.txt"), otherwise
// in the order found.
std::vector<Match> wholeWordsFirst(const std::vector<Word>& words, std::vector<Match> hits, std::string_view query) {
  if (hits.size() < 2) return hits;
  // Trailing dots, ellipses and colons are not part of the word ("Open...", "Name:").
  auto bare = [](std::string s) {
    for (;;) {
      if (!s.empty() && (s.back() == '.' || s.back() == ':')) s.pop_back();
      else if (s.size() >= 3 && s.compare(s.size() - 3, 3, "\u2026") == 0) s.resize(s.size() - 3);
      else return s;
    }
  };
  const std::string q = bare(squash(query));
  auto whole = [&](const Match& m) {
    for (const auto& w : words)
      if (w.X == m.X && w.Y == m.Y && w.W == m.W && w.H == m.H) return bare(squash(w.Text)) == q;
    return false;
  };
  auto firstOther = std::stable_partition(hits.begin(), hits.end(), whole);
  // A lone sign ("=", "+") read more than once: the engine also takes frames' edges and
  // icons for signs, far less often for words, so the best-read one first. A word found
  // more than once keeps the reading order (a menu's "New" above "New Window").
  const auto characters =
      std::count_if(q.begin(), q.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (characters == 1)
    std::stable_sort(hits.begin(), firstOther, [](const Match& a, const Match& b) { return a.Score > b.Score; });
  return hits;
}

// An exact name of several words: runs of words on one line, each equal byte for byte to
// the name's next word (a label is recognised word by word; exact still means whole words,
// case and all).
std::vector<Match> exactWords(const std::vector<Word>& words, std::string_view query) {
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < query.size();) {
    while (i < query.size() && (query[i] == ' ' || query[i] == '\t')) ++i;
    size_t j = i;
    while (j < query.size() && query[j] != ' ' && query[j] != '\t') ++j;
    if (j > i) parts.push_back(query.substr(i, j - i));
    i = j;
  }
  std::vector<Match> hits;
  if (parts.size() < 2) return hits;
  for (const auto& line : groupLines(words))
    for (size_t i = 0; i + parts.size() <= line.size(); ++i) {
      bool all = true;
      for (size_t k = 0; k < parts.size() && all; ++k) all = line[i + k].Text == parts[k];
      if (all)
        hits.push_back(matchOf(std::vector<Word>(line.begin() + long(i), line.begin() + long(i + parts.size()))));
    }
  return hits;
}

std::vector<Match> findWhole(const std::vector<Word>& words, std::string_view query, bool exact) {
  auto hits = FindText(words, query, exact);
  if (hits.empty() && exact) hits = exactWords(words, trimBlanks(query));
  return hits;
}

}  // namespace

std::vector<Match> FindName(const std::vector<Word>& words, std::string_view query, bool exact) {
  auto hits = findWhole(words, query, exact);
  if (!hits.empty()) return wholeWordsFirst(words, std::move(hits), query);
  const std::string plain = plainName(query);
  if (plain.empty() || plain == trimBlanks(query)) return hits;
  return wholeWordsFirst(words, findWhole(words, plain, exact), plain);
}

Json Word::toJson() const {
  Json j = Json::object();
  j["text"] = Text;
  putBox(j, box());
  j["conf"] = jsonNumber(Conf);
  return j;
}

namespace {

std::string_view dropTrailingCR(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Coordinates beyond this are nonsense from the recognizer; bounding them keeps every sum
// (X + W/2, unions, scaling to frame pixels) far from overflow.
constexpr int64_t kCoordLimit = int64_t(1) << 30;

int coordOf(std::string_view field) {
  auto v = parseInt64(trimSpace(field));
  if (!v) return 0;
  return int(std::clamp(*v, -kCoordLimit, kCoordLimit));
}

// A decimal number as the recognizer prints it ("96.5", "-1", "+7", "1e2"). Infinity and NaN
// count as unparsable: a confidence must stay a finite JSON number.
std::optional<double> decimalOf(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

ParsedTSV parseTSV(std::string_view out) {
  ParsedTSV res;
  const std::vector<std::string_view> lines = splitOn(out, '\n');
  std::map<std::string, size_t> col;
  for (size_t i = 0; auto f : splitOn(dropTrailingCR(lines[0]), '\t')) col[trimSpace(f)] = i++;
  for (const char* need : {"left", "top", "width", "height", "text"}) {
    if (!col.count(need)) return res;
  }
  res.table = true;
  const size_t cl = col["left"], ct = col["top"], cw = col["width"], ch = col["height"],
               cx = col["text"];
  const bool hasConf = col.count("conf") > 0;
  const size_t cc = hasConf ? col["conf"] : 0;
  for (size_t li = 1; li < lines.size(); ++li) {
    auto fields = splitOn(dropTrailingCR(lines[li]), '\t');
    if (cx >= fields.size()) continue;
    std::string text = trimSpace(fields[cx]);
    if (text.empty()) continue;
    double conf = -1;
    if (hasConf && cc < fields.size()) conf = decimalOf(trimSpace(fields[cc])).value_or(-1);
    if (conf >= 0 && conf < 30) continue;
    auto field = [&](size_t c) { return c < fields.size() ? coordOf(fields[c]) : 0; };
    Word w;
    w.Text = std::move(text);
    w.place(field(cl), field(ct), field(cw), field(ch));
    w.Conf = conf;
    res.words.push_back(std::move(w));
  }
  return res;
}

std::vector<std::vector<Word>> groupLines(const std::vector<Word>& words) {
  std::vector<Word> rest = words;
  std::vector<std::vector<Word>> lines;
  while (!rest.empty()) {
    const Word first = rest.front();
    const int tol = first.H / 2 + 2;
    std::vector<Word> line, stay;
    // The opening word always belongs to its own line, even with a nonsensical negative
    // height (otherwise it would never leave the list).
    line.push_back(rest.front());
    for (size_t i = 1; i < rest.size(); ++i) {
      const int64_t d = std::llabs(int64_t(rest[i].CY) - int64_t(first.CY));
      if (d <= tol) {
        line.push_back(rest[i]);
      } else {
        stay.push_back(rest[i]);
      }
    }
    for (size_t i = 0; i < line.size(); ++i) {
      for (size_t j = i + 1; j < line.size(); ++j) {
        if (line[j].X < line[i].X) std::swap(line[i], line[j]);
      }
    }
    lines.push_back(std::move(line));
    rest = std::move(stay);
  }
  return lines;
}

Match matchOf(const std::vector<Word>& words) {
  Match m;
  if (words.empty()) return m;
  int64_t x0 = words[0].X, y0 = words[0].Y;
  int64_t x1 = int64_t(words[0].X) + words[0].W, y1 = int64_t(words[0].Y) + words[0].H;
  double sum = 0;
  for (const Word& w : words) {
    x0 = std::min<int64_t>(x0, w.X);
    y0 = std::min<int64_t>(y0, w.Y);
    x1 = std::max<int64_t>(x1, int64_t(w.X) + w.W);
    y1 = std::max<int64_t>(y1, int64_t(w.Y) + w.H);
    sum += w.Conf;
  }
  m.place(int(x0), int(y0), int(x1 - x0), int(y1 - y0));
  m.Score = sum / double(words.size()) / 100;
  return m;
}

std::vector<Match> FindText(const std::vector<Word>& words, std::string_view query, bool exact) {
  std::vector<Match> hits;
  const std::string q = trimSpace(query);
  if (q.empty() || words.empty()) return hits;
  const std::string s = squash(q);

  for (const Word& w : words) {
    const bool hit = exact ? w.Text == q : squash(w.Text).find(s) != std::string::npos;
    if (hit) hits.push_back(matchOf({w}));
  }
  if (!hits.empty() || exact || s.empty()) return hits;

  for (const auto& line : groupLines(words)) {
    std::string joined;
    std::vector<std::pair<size_t, size_t>> ranges;
    for (const Word& w : line) {
      size_t b = joined.size();
      joined += squash(w.Text);
      ranges.emplace_back(b, joined.size());
    }
    size_t pos = 0;
    while (pos < joined.size()) {
      size_t p = joined.find(s, pos);
      if (p == std::string::npos) break;
      std::vector<Word> part;
      for (size_t i = 0; i < line.size(); ++i) {
        if (ranges[i].first < p + s.size() && p < ranges[i].second) part.push_back(line[i]);
      }
      hits.push_back(matchOf(part));
      pos = p + 1;
    }
  }
  return hits;
}

}  // namespace orvik::vision
