#pragma once
// Wall-clock times as text, in the machine's local time zone, to whole seconds.
#include <chrono>
#include <string>

namespace orvik {

// strftime's `fmt` of the local time; "%z"-like offsets are not expanded here.
std::string localTimeText(std::chrono::system_clock::time_point t, const char* fmt);

// RFC 3339 with the local offset: "2026-01-01T09:00:00+09:00", or "...Z" at UTC. The fraction
// of a second is cut.
std::string rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace orvik
