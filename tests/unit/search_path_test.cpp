#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/search_path.hpp"

namespace {

using orvanta::server::compose_server_path;

TEST(SearchPathTest, AppendsToolFoldersToTheCurrentPath) {
    const std::string extra = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
        {std::nullopt, extra},
        {"", extra},
        {"\xFF/bin", extra},              // not UTF-8
        {"/home/u/\xED\xA0\x80", extra},  // an encoded surrogate is not UTF-8 either
        {"/usr/bin", "/usr/bin:" + extra},
        {"/bin:/bin", "/bin:/bin:" + extra},  // duplicates stay
        {"::", ":::" + extra},                // kept as it is
        {"/home/\xC3\xBC/bin", "/home/\xC3\xBC/bin:" + extra},
        {"C:\\a;C:\\b", "C:\\a;C:\\b:" + extra},
    };
    for (const auto& [current, expected] : cases) {
        EXPECT_EQ(compose_server_path(current), expected) << testing::PrintToString(current);
    }
}

}  // namespace

namespace {

TEST(SearchPathTest, OnWindowsEntriesAreJoinedWithSemicolonsAndUnixFoldersLeftOut) {
    using orvanta::server::SearchPathStyle;
    const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
        {std::nullopt, ""},
        {"", ""},
        {"\xFF\\bin", ""},  // not UTF-8
        {"C:\\Windows", "C:\\Windows"},
        {"C:\\a;C:\\b", "C:\\a;C:\\b"},  // nothing fused onto the last entry
        {"C:\\Program Files\\\xC3\xBC;;C:\\a;", "C:\\Program Files\\\xC3\xBC;;C:\\a;"},  // kept as it is
    };
    for (const auto& [current, expected] : cases) {
        EXPECT_EQ(compose_server_path(current, SearchPathStyle::Windows), expected)
            << testing::PrintToString(current);
    }
    // The default is the Unix style, whatever the build.
    EXPECT_EQ(compose_server_path("/usr/bin"), compose_server_path("/usr/bin", SearchPathStyle::Posix));
}

}  // namespace
