// Placeholder until the one-shot capture lands; delete this file then.
#include "app/commands.h"

namespace orvik::app {
Error shot(const std::vector<std::string>&) { return Error("未実装"); }
}  // namespace orvik::app
