/*
 * Keeps a running sum per named stage of one request and writes the sums, followed by the time
 * since the clock was made, as header text or JSON.
 */
#include "http/timing.h"

#include <cmath>

#include "core/text.h"

namespace orvik::http {

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Rounds to one decimal: 1.26 becomes 12.6, then 13, then 1.3.
double tenth(double v) { return std::round(v * 10) / 10; }

}  // namespace

void StageClock::add(std::string_view stage, Clock::duration d) {
  // The linear search keeps stages in first-run order.
  for (auto& [name, sum] : stages_)
    if (name == stage) {
      sum += d;
      return;
    }
  stages_.emplace_back(std::string(stage), d);
}

double StageClock::totalMs() const { return ms(Clock::now() - start_); }

std::string StageClock::header() const {
  std::string out;
  for (const auto& [name, sum] : stages_) out += strf("%s;dur=%.1f, ", name.c_str(), ms(sum));
  out += strf("total;dur=%.1f", totalMs());
  return out;
}

Json StageClock::toJson() const {
  Json j = Json::object();
  for (const auto& [name, sum] : stages_) j[name] = tenth(ms(sum));
  j["total"] = tenth(totalMs());
  return j;
}

}  // namespace orvik::http
