// The application's diagnostic records, reached by the shell by the logger's
// name; nothing is recorded when the application has not set it up.
#pragma once

#include <spdlog/spdlog.h>

namespace orvanta::shell {

template <class... Args>
void warn(spdlog::format_string_t<Args...> format, Args&&... args) {
    if (auto logger = spdlog::get("orvanta_lib")) logger->warn(format, std::forward<Args>(args)...);
}

}  // namespace orvanta::shell
