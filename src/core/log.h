#pragma once
#include <string>

namespace orvik {
// One diagnostic line on standard error, stamped "2006/01/02 15:04:05 " in local time.
void logLine(const std::string& text);
}  // namespace orvik
