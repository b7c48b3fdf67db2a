#pragma once
// Reading only what changed: after an agent types a word, one band of a real desktop's screen
// differs from the last one read, and the built-in engine need not read the others again.
//
// A session keeps the words of each band of its last recognised picture, keyed by the band's
// pixels (its decoded rows, SHA-256). A picture of small text (ocr/prepare.h) tall enough for
// bands is cut into bands of about kReuseRows rows where it is quietest (ocr/bands.h); the
// bands whose pixels were read last time give their words again, the others are recognised
// by the pool side by side, each as a picture of its own, and all are merged as mergeBands
// merges. A band's words depend only on its pixels, so the answer is the same as when every
// band is read. Other pictures (large text, short, undecodable) are read as the pool reads
// them, and the memory is left as it is.
//
// Loop thread only (the decoding and hashing are offloaded).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/error.h"
#include "ocr/cache.h"
#include "ocr/pool.h"

namespace orvik::ocr {

inline constexpr int kReuseRows = 160;

// One session's memory of its last banded recognition.
struct BandMemory {
  std::map<std::string, std::vector<vision::Word>> bands;  // key -> words, relative to the band's top
  uint64_t read = 0;    // bands recognised, over the session
  uint64_t reused = 0;  // bands whose words were taken from the memory
};

// As Pool::recognise, reading only the bands that changed since the session's last banded
// picture (the errors are the pool's).
task<Result<Recognised>> recogniseReusing(std::shared_ptr<Pool> pool, std::string image, Clock::time_point deadline,
                                          OnceSignal* cancel, OnceSignal* giveUp, BandMemory& memory);

}  // namespace orvik::ocr
