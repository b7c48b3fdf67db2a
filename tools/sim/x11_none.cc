// The stand-in built without the X11 libraries: X11 devices are refused.
#include "sim/x11_source.h"

namespace orvik::sim {

bool validX11Display(const std::string& d) { return d.size() >= 2 && d[0] == ':'; }

Result<std::shared_ptr<ScreenSource>> openX11Source(const std::string&, const std::string&) {
  return Error("this stand-in was built without X11 support (libx11-dev, libatspi2.0-dev, ...)");
}

}  // namespace orvik::sim
