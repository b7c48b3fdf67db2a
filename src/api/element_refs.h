#pragma once
// Element references and one role vocabulary for every platform: what lets a model name an
// element it saw in a list and act on it later, while the screen changes elsewhere.
#include <string>
#include <string_view>
#include <vector>

#include "viewer/session.h"

namespace orvik::api {

// The role in one vocabulary (button, text, textbox, checkbox, radio, list, listitem, ...) for
// the roles of Android's widget classes, UI Automation, AT-SPI and the macOS accessibility
// API. A role not in the table is lower-cased without its package or "AX" prefix and spaces.
std::string normalRole(std::string_view raw);

// How far (device pixels, each of x, y, w and h) an element may move and still be the same.
inline constexpr int kRefSlack = 8;
// References remembered per session; the oldest not seen lately are forgotten beyond this.
inline constexpr size_t kMaxRefs = 4096;

// The references of one session's elements ("e1", "e2", ...). An element keeps its reference
// while its role and name stay and its box moves by at most kRefSlack; any other element gets
// a new number, never one used before.
class ElementRefs {
 public:
  // The reference of each item, in order; remembers the items' boxes.
  std::vector<std::string> assign(const std::vector<viewer::Element>& items);
  // What the reference stood for when it was last seen (nullptr: never given).
  struct Seen {
    int id = 0;
    std::string role, name;
    int x = 0, y = 0, w = 0, h = 0;
    uint64_t lastRound = 0;
  };
  const Seen* find(std::string_view ref) const;

 private:
  std::vector<Seen> seen_;
  int next_ = 1;
  uint64_t round_ = 0;
};

}  // namespace orvik::api
