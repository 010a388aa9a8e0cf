// TEST-ONLY entry point of orvanta-with-web-view-stand-in.exe: the product's
// (main_win32.cpp) plus the update tests' seams, as the Linux test build has
// them: ORVANTA_TEST_UPDATER_ENDPOINT and _PUBKEY point the update facility at
// a release server of the test's, signed with the test's key, and
// _AUTHORITY names the test authority that server's certificate comes from,
// which only this build can be told to trust. And a version stamp, so a test
// can make "another release" of this build that differs in its version alone.
#include <windows.h>

#include <cstring>
#include <string>

#include "app/app.hpp"
#include "platform/system.hpp"
#include "platform/win32/setup_handover.hpp"

namespace {

// A test overwrites the bytes after the marker (NUL-padded) in a copy of this
// program; volatile, so the text is read from the file as it is.
constexpr std::size_t stamp_size = 64;
volatile const char version_stamp[stamp_size] = "orvanta-test-version-stamp:";

std::string stamped_version() {
    char text[stamp_size + 1] = {};
    for (std::size_t i = 0; i < stamp_size; ++i) text[i] = version_stamp[i];
    return std::string(text + std::strlen("orvanta-test-version-stamp:"));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (const auto step = orvanta::platform::win32::run_update_step_if_asked()) return *step;
    orvanta::app::run([](orvanta::config::AppContext& context) {
        using orvanta::platform::environment_variable;
        auto& updater = context.settings.facilities["updater"];
        if (const auto endpoint = environment_variable("ORVANTA_TEST_UPDATER_ENDPOINT"))
            updater["endpoints"] = nlohmann::json::array({*endpoint});
        if (const auto key = environment_variable("ORVANTA_TEST_UPDATER_PUBKEY")) updater["pubkey"] = *key;
        if (const auto authority = environment_variable("ORVANTA_TEST_UPDATER_AUTHORITY"))
            context.update_test_authority = *authority;
        const std::string stamped = stamped_version();
        if (const auto version = orvanta::config::parse_semantic_version(stamped); !stamped.empty() && version) {
            context.settings.version = stamped;
            context.package_info.version = *version;
        }
    });
}
