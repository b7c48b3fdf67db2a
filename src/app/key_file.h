#pragma once
#include <string>

#include "core/error.h"
#include "viewer/key.h"

namespace orvik::app {
// Reads a controller key file. Members are matched without regard to letter case.
Result<viewer::Key> loadKey(const std::string& path);
// The key file's text: indented JSON with "label", "pub", "priv" and a final line feed.
std::string keyFileText(const viewer::Key& k);
}  // namespace orvik::app
