#pragma once
// What recognition gave for the last few images of one session, keyed by the SHA-256 of the
// exact bytes given to the engine (the region's crop, a still, the frame as sent): an agent
// that looks for text again on a screen that has not changed is answered without running the
// engine. Both engines share it. Bounded; it lives and dies with its session. Loop thread only.
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vision/text_search.h"

namespace orvik::ocr {

// One recognition's outcome: the text, the words in image pixels when the engine gave a
// table, and whether it did.
struct Recognised {
  std::string text;
  std::vector<vision::Word> words;
  bool table = false;
};

class Cache {
 public:
  static constexpr size_t kEntries = 8;

  // The digest that keys an image (worker threads too).
  static std::string keyOf(std::string_view image);

  // The entry for this key, which becomes the most recently used.
  std::optional<Recognised> find(const std::string& key);
  // Stores an entry, dropping the least recently used beyond kEntries.
  void put(const std::string& key, Recognised r);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string key;
    Recognised value;
  };
  std::list<Entry> entries_;  // most recently used first
};

}  // namespace orvik::ocr
