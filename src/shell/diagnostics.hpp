// Diagnostic records of the application's own code: one spdlog logger,
// "orvanta_lib", silent unless ORVANTA_LOG asks for a level.
#pragma once

#include <spdlog/logger.h>

namespace orvanta::shell {

// ORVANTA_LOG=error|warn|info sends records at that level and above to
// standard error; anything else (or nothing) keeps the logger silent.
void install_diagnostics_from_environment();

spdlog::logger& diagnostics();

}  // namespace orvanta::shell
