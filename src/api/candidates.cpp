// The nearest candidates of a target that was not found: the element names and the words on
// the screen that look most like what was asked for, so that a misspelt name can be corrected
// without another look.
#include "api/candidates.h"

#include <algorithm>
#include <cmath>

#include "core/box.h"
#include "core/text.h"
#include "vision/text_search.h"

namespace orvik::api {

namespace {

std::u32string runes(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size() && out.size() < kMaxCandidateRunes) out.push_back(utf8Next(s, i));
  return out;
}

// 1 - edit distance / the longer length, on the normalised texts.
double editScore(const std::u32string& a, const std::u32string& b) {
  if (a.empty() || b.empty()) return 0;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return 1.0 - double(row[b.size()]) / double(std::max(a.size(), b.size()));
}

// The best `n` by score (ties: the earlier), without two of the same name and place.
void keepBest(std::vector<Candidate>& list, size_t n) {
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<Candidate> out;
  for (auto& c : list) {
    if (out.size() >= n) break;
    bool twice = std::any_of(out.begin(), out.end(), [&](const Candidate& o) {
      return o.name == c.name && o.x == c.x && o.y == c.y;
    });
    if (!twice) out.push_back(std::move(c));
  }
  list = std::move(out);
}

}  // namespace

namespace {
// The similarity to a query whose normalised runes were taken once for a whole screen of names.
double similarityTo(std::string_view name, std::string_view query, const std::u32string& queryRunes) {
  double s = vision::nameScore(name, query, false);
  return std::max(s, editScore(runes(vision::norm(name)), queryRunes));
}
Candidate candidate(const char* layer, std::string name, double score, int x, int y, int w, int h) {
  Candidate c;
  c.layer = layer;
  c.name = std::move(name);
  c.score = round2(score);
  c.x = x;
  c.y = y;
  c.w = w;
  c.h = h;
  return c;
}
}  // namespace

double similarity(std::string_view name, std::string_view query) {
  return similarityTo(name, query, runes(vision::norm(query)));
}

std::vector<Candidate> elementCandidates(const std::vector<viewer::Element>& items, const std::string& query, size_t n) {
  std::vector<Candidate> list;
  const std::u32string q = runes(vision::norm(query));
  for (const auto& e : items) {
    if (e.Name.empty() && e.Value.empty()) continue;
    double s = similarityTo(e.Name, query, q);
    if (!e.Value.empty()) s = std::max(s, similarityTo(e.Value, query, q) * 0.95);
    if (s < kCandidateFloor) continue;
    list.push_back(candidate("element", e.Name.empty() ? e.Value : e.Name, s, e.X, e.Y, e.W, e.H));
    list.back().role = e.Role;
  }
  keepBest(list, n);
  return list;
}

std::vector<Candidate> wordCandidates(const std::vector<vision::Word>& words, const std::string& query, size_t n) {
  std::vector<Candidate> list;
  const std::string normQuery = vision::norm(query);
  const std::u32string q = runes(normQuery);
  size_t k = 1;  // the query's words: compared with as many neighbouring words of a line
  for (char c : normQuery) k += c == ' ';
  for (const auto& line : vision::groupLines(words)) {
    for (size_t i = 0; i < line.size(); ++i) {
      // Runs of k-1, k and k+1 words starting here, so that a split or a joined word still
      // compares well.
      for (size_t len = k > 1 ? k - 1 : 1; len <= k + 1 && i + len <= line.size(); ++len) {
        std::vector<vision::Word> run(line.begin() + i, line.begin() + i + len);
        std::string text;
        for (const auto& w : run) text += (text.empty() ? "" : " ") + w.Text;
        double s = similarityTo(text, query, q);
        if (s < kCandidateFloor) continue;
        auto m = vision::matchOf(run);
        list.push_back(candidate("text", std::move(text), s, m.X, m.Y, m.W, m.H));
      }
    }
  }
  keepBest(list, n);
  return list;
}

Json Candidate::toJson() const {
  Json j = Json::object();
  j["layer"] = layer;
  j["name"] = name;
  if (!role.empty()) j["role"] = role;
  if (!ref.empty()) j["ref"] = ref;
  j["score"] = jsonNumber(score);
  putBox(j, Box::around(x, y, w, h));
  return j;
}

Json candidatesJson(const std::vector<Candidate>& a, const std::vector<Candidate>& b) {
  Json out = Json::array();
  for (const auto& c : a) out.push_back(c.toJson());
  for (const auto& c : b) out.push_back(c.toJson());
  return out;
}

task<Json> lookAround(Remote& r, std::string query) {
  std::vector<Candidate> els, words;
  auto got = co_await r.structure(false, true, 0, kStructLimit);
  if (got) els = elementCandidates(got->Items, query);
  if (r.abandoned()) co_return Json::array();
  auto o = co_await r.ocr();
  if (o) words = wordCandidates(o->words, query);
  co_return candidatesJson(els, words);
}

}  // namespace orvik::api
