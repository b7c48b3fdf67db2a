#pragma once
// One key table for every way a caller may name a key: the program's own codes (KeyA,
// ControlLeft, Enter, ...), xdotool key names as models write them ("ctrl+shift+t", "Return",
// "Page_Down", "super") and the upper-case names of other model SDKs ("CTRL", "ENTER",
// "ARROWLEFT"). Names are matched without regard to letter case or underscores.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvik::api {

// The codes to press for one key name, in pressing order: one code for most keys, two for a
// character that needs Shift on a US layout ("plus", "@", "A" stays KeyA). Empty when the name
// is unknown.
std::vector<std::string> keyCodes(std::string_view name);

// A chord written with "+" ("ctrl+shift+t"; a lone "+" is the plus key): its codes in pressing
// order, each once. Fails with the first name that is not known.
Result<std::vector<std::string>> chordCodes(std::string_view chord);

// Several chords separated by white space ("ctrl+a Delete"), as xdotool's key command takes them.
Result<std::vector<std::vector<std::string>>> chordSequence(std::string_view text);

// The error text of an unknown key name (the name as given).
std::string unknownKeyMessage(std::string_view name);

}  // namespace orvik::api
