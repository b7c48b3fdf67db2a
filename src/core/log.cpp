/*
 * Builds a time-stamped line first, then writes it to standard error under a lock.
 */
#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/timestamp.h"

namespace orvik {

void logLine(const std::string& text) {
  static std::mutex mu;
  std::string line = localTimeText(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ") + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  // Held across write and flush, so lines from concurrent calls never interleave.
  std::lock_guard<std::mutex> lk(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvik
