#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace orvik {

std::string logStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void logLine(const std::string& text) {
  static std::mutex mu;
  std::string line = logStamp() + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lk(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvik
