/*
 * Looks entries up by scanning a list whose order alone records how recently each was used.
 */
#include "ocr/cache.h"

#include "core/crypto.h"

namespace orvik::ocr {

std::string Cache::keyOf(std::string_view image) { return crypto::sha256(image); }

std::optional<Recognised> Cache::find(const std::string& key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    // Relinks the node without copying; the value is read from the front afterwards.
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front().value;
  }
  return std::nullopt;
}

void Cache::put(const std::string& key, Recognised r) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == key) {
      // Dropping the old entry first keeps keys unique; the loop must stop here because erase
      // invalidates `it`.
      entries_.erase(it);
      break;
    }
  }
  entries_.push_front(Entry{key, std::move(r)});
  while (entries_.size() > kEntries) entries_.pop_back();
}

}  // namespace orvik::ocr
