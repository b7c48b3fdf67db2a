#pragma once
#include <string>

#include "core/error.h"

namespace orvik {
// Creates the directory and its missing parents with the given mode.
Error mkdirAll(const std::string& dir, unsigned mode = 0700);
// Writes the whole file: a new file gets `mode`; an existing one has its content replaced
// and keeps its mode.
Error writeFile(const std::string& path, const std::string& data, unsigned mode = 0600);
Result<std::string> readFile(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);
std::string dirName(const std::string& path);
bool isDir(const std::string& path);
bool existsNotDir(const std::string& path);
// The system's text for errno, as the file functions report it ("open /x/y: permission denied").
std::string errnoText(const std::string& op, const std::string& path, int err);
}  // namespace orvik
