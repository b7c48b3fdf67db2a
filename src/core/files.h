#pragma once
#include <string>

#include "core/error.h"

namespace orvik {
// Creates the directory and its missing parents with the given mode.
Error mkdirAll(const std::string& dir, unsigned mode = 0700);
// Writes the whole file: a new file gets `mode`; an existing one has its content replaced
// and keeps its mode.
Error writeFile(const std::string& path, const std::string& data, unsigned mode = 0600);
// Replaces the file whole or not at all, for files that hold secrets or must never be seen half
// written. The data goes to a new file in the same directory, created under a unique name with
// owner-only access from the start, is flushed to the disk, gets `mode` and is renamed over
// `path`. On failure the temporary file is removed and an existing file stays as it was. The
// result has `mode` whatever mode an earlier file had.
Error writeFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0600);
Result<std::string> readFile(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);
std::string dirName(const std::string& path);
bool isDir(const std::string& path);
bool existsNotDir(const std::string& path);
// The system's text for errno, as the file functions report it ("open /x/y: permission denied").
std::string errnoText(const std::string& op, const std::string& path, int err);
}  // namespace orvik
