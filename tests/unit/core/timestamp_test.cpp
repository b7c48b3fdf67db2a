// Wall-clock times as the program writes them: event reports and enrolment records (RFC 3339
// with the local offset) and log lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "core/timestamp.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

TEST(Timestamp, Rfc3339WithTheLocalOffsetAndWholeSeconds) {
  struct Case {
    const char* tz;
    const char* suffix;
  } cases[] = {{"UTC0", "Z"}, {"JST-9", "+09:00"}, {"NST3:30", "-03:30"}, {"IST-5:30", "+05:30"}};
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  auto t = std::chrono::system_clock::from_time_t(1767225600) + 900ms;  // 2026-01-01T00:00:00Z, plus a fraction
  for (auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    std::string s = rfc3339Local(t);
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << s;
    EXPECT_NE(s.find(c.suffix, 19), std::string::npos) << c.tz << " " << s;
  }
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(rfc3339Local(t), "2026-01-01T00:00:00Z");  // whole seconds: the fraction is cut
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Timestamp, LogStampIsLocalTimeAsFormatted) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "JST-9", 1);
  tzset();
  auto t = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  EXPECT_EQ(localTimeText(t, "%Y/%m/%d %H:%M:%S "), "2026/01/01 09:00:00 ");
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace orvik
