#pragma once
// The nearest candidates of a target that was not found, per layer: UI elements by name and
// words read on the screen, each with how alike it is (0..1) and its box in frame pixels.
#include <string>
#include <string_view>
#include <vector>

#include "api/actions.h"

namespace orvik::api {

inline constexpr size_t kCandidatesPerLayer = 5;
inline constexpr double kCandidateFloor = 0.3;     // less alike than this is no candidate
inline constexpr size_t kMaxCandidateRunes = 200;  // longer texts are compared by their start

struct Candidate {
  std::string layer;  // "element" or "text"
  std::string name;   // the element's name (its value when it has none) or the words read
  std::string role;   // element
  std::string ref;    // element, when the caller gives references
  double score = 0;   // two decimals
  int x = 0, y = 0, w = 0, h = 0;
  // {"layer","name","role"?,"ref"?,"score","x","y","w","h","cx","cy"}
  Json toJson() const;
};

// How alike a name is to the query: the better of the name score and one minus the edit
// distance over the longer length (normalised texts, code points).
double similarity(std::string_view name, std::string_view query);

// The `n` most alike, best first.
std::vector<Candidate> elementCandidates(const std::vector<viewer::Element>& items, const std::string& query,
                                         size_t n = kCandidatesPerLayer);
// Runs of neighbouring words of a line, about as many as the query has.
std::vector<Candidate> wordCandidates(const std::vector<vision::Word>& words, const std::string& query,
                                      size_t n = kCandidatesPerLayer);
Json candidatesJson(const std::vector<Candidate>& elements, const std::vector<Candidate>& words);

// Looks at the elements and the screen's text now: the candidates of both layers.
task<Json> lookAround(Remote& r, std::string query);

}  // namespace orvik::api
