#pragma once
// Where the time of one request went: named stages in milliseconds, shown to callers in the
// standard Server-Timing header ("locate;dur=1.2, send;dur=70.3, settle;dur=600, total;dur=684.5").
// Stages may nest ("locate" includes the "elements", "match" and "ocr" it ran); a stage that
// runs several times is summed. Lives on the request's task only.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/json.h"

namespace orvik::http {

class StageClock {
 public:
  StageClock() : start_(Clock::now()) {}
  void add(std::string_view stage, Clock::duration d);

  // Adds the time from its making to its end to `stage`; does nothing without a clock.
  class Scope {
   public:
    Scope(StageClock* c, const char* stage) : c_(c), stage_(stage), t0_(Clock::now()) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() {
      if (c_) c_->add(stage_, Clock::now() - t0_);
    }

   private:
    StageClock* c_;
    const char* stage_;
    Clock::time_point t0_;
  };

  double totalMs() const;
  // Every stage in the order it first ran, then "total" (since the clock was made).
  std::string header() const;
  Json toJson() const;  // {"stage": ms, ..., "total": ms}, ms with one decimal

 private:
  Clock::time_point start_;
  std::vector<std::pair<std::string, Clock::duration>> stages_;
};

}  // namespace orvik::http
