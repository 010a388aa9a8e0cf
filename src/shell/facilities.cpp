// Facilities whose set-up is the same on every platform.
#include <algorithm>
#include <string_view>

#include "shell/runtime.hpp"

namespace orvanta::shell {

Facility shell_facility() { return {"shell", nullptr}; }
Facility dialog_facility() { return {"dialog", nullptr}; }
Facility process_facility() { return {"process", nullptr}; }

// Nothing in the application starts an update check; the facility only makes
// sure, at start-up, that it has what a check would need.
Facility updater_facility() {
    return {"updater", [](Runtime&, const AppHandle& app) -> Result<> {
                const auto& facilities = app.context().settings.facilities;
                if (!facilities.contains("updater")) return Error{"no updater settings"};
                const auto& updater = facilities.at("updater");
                const auto endpoints = updater.value("endpoints", nlohmann::json::array());
                const bool all_https = std::all_of(endpoints.begin(), endpoints.end(), [](const auto& endpoint) {
                    return endpoint.is_string() && endpoint.template get<std::string>().starts_with("https://");
                });
                if (endpoints.empty() || !all_https) return Error{"updater endpoints must be https addresses"};
                if (!updater.contains("pubkey") || !updater.at("pubkey").is_string() ||
                    updater.at("pubkey").get<std::string>().empty())
                    return Error{"updater public key missing"};
                return {};
            }};
}

}  // namespace orvanta::shell
