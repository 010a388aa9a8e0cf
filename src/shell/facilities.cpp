// Facilities whose set-up is the same on every platform.
#include "shell/runtime.hpp"
#include "updater/updater.hpp"

namespace orvanta::shell {

Facility shell_facility() { return {"shell", nullptr}; }
Facility dialog_facility() { return {"dialog", nullptr}; }
Facility process_facility() { return {"process", nullptr}; }

// Nothing in the application starts an update check; the facility only makes
// sure, at start-up, that the compiled-in endpoint and release key are usable,
// so a malformed build fails at once rather than on the first check.
Facility updater_facility() {
    return {"updater", [](Runtime&, const AppHandle& app) -> Result<> {
                const auto& facilities = app.context().settings.facilities;
                if (!facilities.contains("updater")) return Error{"no updater settings"};
                if (auto settings = updater::parse_settings(facilities.at("updater")); !settings) {
                    return Error{settings.error().reason};
                }
                return {};
            }};
}

}  // namespace orvanta::shell
