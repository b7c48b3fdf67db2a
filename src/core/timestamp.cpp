/*
 * Formats system clock times in the local zone; both public functions go through localOf and
 * strftime.
 */
#include "core/timestamp.h"

#include <ctime>

#include "core/text.h"

namespace orvik {

namespace {

std::tm localOf(std::chrono::system_clock::time_point t) {
  // Flooring keeps times before 1970 in their own second: -0.5 s becomes -1, not 0.
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm lt{};
  localtime_r(&tt, &lt);
  return lt;
}

// Text that does not fit buf with its terminator comes back empty.
std::string format(const std::tm& lt, const char* fmt) {
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &lt);
  return std::string(buf, n);
}

}  // namespace

std::string localTimeText(std::chrono::system_clock::time_point t, const char* fmt) { return format(localOf(t), fmt); }

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  std::tm lt = localOf(t);
  std::string out = format(lt, "%Y-%m-%dT%H:%M:%S");
  long off = lt.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // An offset of 19800 seconds prints as +05:30.
  return out + strf("%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace orvik
