/*
 * Fits integers and millisecond counts into narrower types by saturating at the limits.
 */
#include "core/units.h"

#include <algorithm>
#include <climits>

namespace orvik {

int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

Clock::duration millis(int64_t ms) {
  constexpr int64_t kMax = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count();
  if (ms <= 0) return Clock::duration::zero();
  // Larger counts would overflow when converted to Clock's own ticks.
  if (ms >= kMax) return Clock::duration::max();
  return std::chrono::milliseconds(ms);
}

}  // namespace orvik
