#pragma once
// A real X display as a device's screen: the root window captured through MIT-SHM once XDamage
// reports a change, input through XTEST (Unicode text through spare keycodes), the CLIPBOARD
// selection owned and read in-process, the cursor shape from XFixes, and the UI elements of the
// accessibility bus (libatspi) walked on a thread of their own and cached.
#include <memory>
#include <string>

#include "core/error.h"
#include "sim/screen_source.h"

namespace orvik::sim {

// ":N" or ":N.S" (local displays only).
bool validX11Display(const std::string& display);

// Connects to the display, with the cookie of `cookieFile` (the server's -auth file; empty: as
// Xlib finds it through XAUTHORITY); fails when it cannot be opened or lacks an extension the
// device needs (XTEST, DAMAGE, XFIXES).
Result<std::shared_ptr<ScreenSource>> openX11Source(const std::string& display, const std::string& cookieFile);

}  // namespace orvik::sim
