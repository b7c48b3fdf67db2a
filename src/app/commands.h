/*
 * Declares the process entry point and the subcommand functions it dispatches to, which report
 * failure through the returned Error.
 */
#pragma once
#include <string>
#include <vector>

#include "core/error.h"

namespace orvik::app {
int runMain(int argc, char** argv);
Error serve(const std::vector<std::string>& args);
Error mcpServe(const std::vector<std::string>& args);
Error keygen(const std::vector<std::string>& args);
Error shot(const std::vector<std::string>& args);
Error bridgeLogin(const std::vector<std::string>& args);
}  // namespace orvik::app
