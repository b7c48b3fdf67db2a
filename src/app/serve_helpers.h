#pragma once
#include <string>
#include <vector>

#include "core/error.h"

namespace orvik::app {
constexpr const char* kStateFile = "orvik-remote-agent.json";
// The token of the state file when it holds a non-empty text, else 24 fresh random bytes as
// unpadded URL-safe Base64 (32 characters).
Result<std::string> ensureToken(const std::string& stateDir);
// Writes the state file: indented {"addr","token","version","pid"} and a line feed, 0600 in a
// 0700 directory.
Error writeEndpoint(const std::string& stateDir, const std::string& addr, const std::string& token);
// The loopback rule for --addr.
Error checkLocal(const std::string& addr);
// Splits the text-recognition command line: blanks and tabs separate words, single or double
// quotes group, no escape character.
std::vector<std::string> splitCmd(const std::string& line);
}  // namespace orvik::app
