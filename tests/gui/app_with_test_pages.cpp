// The application as shipped, plus the test pages under /test/ in its
// packaged content, and test seams: ORVANTA_TEST_START_PAGE replaces the start
// page of window main, so a test page runs where the splash page would; the
// ORVANTA_TEST_UPDATER_* variables point the update facility at a release
// server of the test's, signed with the test's key, behind a certificate of
// the test's own authority (which only this build can be told to trust).
#include <cstdlib>

#include "app/app.hpp"

int main() {
    orvanta::app::run([](orvanta::config::AppContext& context) {
        if (const char* page = std::getenv("ORVANTA_TEST_START_PAGE"); page && *page)
            context.settings.windows.front().start_page = page;
        auto& updater = context.settings.facilities["updater"];
        if (const char* endpoint = std::getenv("ORVANTA_TEST_UPDATER_ENDPOINT"))
            updater["endpoints"] = nlohmann::json::array({endpoint});
        if (const char* key = std::getenv("ORVANTA_TEST_UPDATER_PUBKEY")) updater["pubkey"] = key;
        if (const char* authority = std::getenv("ORVANTA_TEST_UPDATER_AUTHORITY"))
            context.update_test_authority = authority;
    });
}
