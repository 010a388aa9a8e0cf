#include "shell/diagnostics.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace orvanta::shell {

namespace {

std::shared_ptr<spdlog::logger> make_silent_logger() {
    // Not put in spdlog's registry: bringing that up makes a default logger
    // with a console sink of its own, code and memory (some 0.4 MiB) that a
    // silent application never needs. Everyone reaches this one through
    // diagnostics().
    auto logger = std::make_shared<spdlog::logger>("orvanta_lib");
    logger->set_level(spdlog::level::off);
    return logger;
}

}  // namespace

spdlog::logger& diagnostics() {
    static const std::shared_ptr<spdlog::logger> logger = make_silent_logger();
    return *logger;
}

void install_diagnostics_from_environment() {
    const char* wanted = std::getenv("ORVANTA_LOG");
    if (!wanted) return;
    const std::string_view level_name = wanted;
    spdlog::level::level_enum level;
    if (level_name == "error") level = spdlog::level::err;
    else if (level_name == "warn") level = spdlog::level::warn;
    else if (level_name == "info") level = spdlog::level::info;
    else return;
    auto& logger = diagnostics();
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %n: %v");
    logger.sinks().push_back(std::move(sink));
    logger.set_level(level);
    // A record must reach the report even if the process ends a moment later.
    logger.flush_on(spdlog::level::info);
}

}  // namespace orvanta::shell
