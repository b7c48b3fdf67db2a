#pragma once
// Numbers and durations from outside: one rule each for values that do not fit.
#include <chrono>
#include <cstdint>

#include "core/async.h"

namespace orvik {

// A 64-bit integer narrowed to int, saturating at INT_MIN and INT_MAX instead of wrapping.
int clampInt(int64_t v);

// Milliseconds from a request or message as a duration: negative values are zero, values past
// what the clock can hold are the longest duration ("practically never").
Clock::duration millis(int64_t ms);

}  // namespace orvik
