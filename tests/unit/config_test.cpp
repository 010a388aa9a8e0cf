/*
 * Pins the values of the built-in app settings and checks them against the repository they come
 * from. The ConfigTest cases read one shared context, built on first use and never changed, so
 * they may run in any order. Icons and the release key are looked up as real files below the
 * source directory, so a setting and its file must change together. The SemanticVersionTest cases
 * use no context and feed the version parser literal texts, both well formed and malformed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_settings.hpp"

namespace orvanta::config {
// Readable failure messages for version comparisons.
void PrintTo(const SemanticVersion& v, std::ostream* os) {
    *os << v.major << '.' << v.minor << '.' << v.patch << " pre=\"" << v.pre_release << "\" build=\"" << v.build << '"';
}
}  // namespace orvanta::config

namespace {

using orvanta::config::AppContext;
using orvanta::config::build_app_settings;
using orvanta::config::parse_semantic_version;
using orvanta::config::SemanticVersion;
using orvanta::config::Size;

// The build supplies this path; icon and key paths in the tests are relative to it.
const std::filesystem::path source_dir = ORVANTA_SOURCE_DIR;

// Binary mode keeps the bytes unchanged for an exact comparison. A file that can't be opened
// records a failure but doesn't stop the test, and the result is then an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Strict about its input: after trailing '=' signs are removed, a character outside the alphabet,
// even a newline, gives nullopt. Empty text gives an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (text.ends_with('=')) text.remove_suffix(1);
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const auto value = alphabet.find(c);
        if (value == std::string_view::npos) return std::nullopt;
        // Each character adds six bits, and a byte is taken out as soon as eight are waiting.
        // "RWQ=" gives 17, 22, 16: after W there are 12 bits, so 'E' comes out and 4 stay; after Q
        // there are 10, so 'd' comes out and 2 are dropped. No more than 12 bits ever wait, so
        // older ones may fall off the top.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

// Built inside the first test that asks, not during static initialization, and then shared by
// reference.
const AppContext& context() {
    static const AppContext built = build_app_settings();
    return built;
}

TEST(ConfigTest, IdentityAndVersion) {
    const auto& settings = context().settings;
    EXPECT_EQ(settings.product_name, "Orvanta");
    EXPECT_EQ(settings.identifier, "app.orvanta.desktop");
    EXPECT_EQ(settings.version, "2.0.8");
    EXPECT_FALSE(settings.main_binary_name.has_value());
    // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(context().package_info.version, (SemanticVersion{2, 0, 8, "", ""}));
    EXPECT_EQ(context().package_info.package_name, "orvanta");
}

// CMake's project version is the one place the version is set.
TEST(ConfigTest, VersionIsTheProjectVersion) {
    EXPECT_EQ(context().settings.version, ORVANTA_PROJECT_VERSION);
    // The parser returns an optional; an empty one equals no version, so a project version that
    // doesn't parse fails here too.
    EXPECT_EQ(parse_semantic_version(ORVANTA_PROJECT_VERSION), context().package_info.version);
}

TEST(ConfigTest, OneHiddenMainWindowOpensTheSplashPage) {
    const auto& windows = context().settings.windows;
    // Fatal, because front() on an empty list is undefined.
    ASSERT_EQ(windows.size(), 1u);
    const auto& main = windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_TRUE(main.create_at_start);
    EXPECT_EQ(main.start_page, "splash.html");
    EXPECT_EQ(main.title, "Orvanta");
    EXPECT_EQ(main.inner_size, (Size{1280, 800}));
    EXPECT_EQ(main.min_inner_size, (Size{900, 600}));
    EXPECT_FALSE(main.max_inner_size.has_value());
    EXPECT_FALSE(main.visible);
    EXPECT_TRUE(main.resizable);
    // The start page must be one the program actually carries.
    ASSERT_NE(context().packaged_content, nullptr);
    // The content is keyed by paths with a leading slash, the setting has none: "splash.html" is
    // looked up as "/splash.html".
    EXPECT_NE(context().packaged_content->find("/" + main.start_page), nullptr);
}

TEST(ConfigTest, SecurityGrantsOnlyTheDefaultCapability) {
    const auto& security = context().settings.security;
    EXPECT_EQ(security.capabilities, std::vector<std::string>{"default"});
    EXPECT_FALSE(security.content_security_policy.has_value());
    EXPECT_FALSE(security.asset_protocol_enabled);
    EXPECT_TRUE(security.asset_protocol_scope.empty());
    EXPECT_TRUE(security.global_script_interface);
}

TEST(ConfigTest, PackagedIconsExistInTheRepository) {
    const auto& icons = context().settings.packaging.icons;
    ASSERT_EQ(icons.size(), 5u);
    for (const auto& icon : icons) {
        // Not fatal, so one run names every missing icon.
        EXPECT_TRUE(std::filesystem::is_regular_file(source_dir / icon)) << icon;
    }
    EXPECT_EQ(context().settings.packaging.external_binaries, std::vector<std::string>{"binaries/orvanta-server"});
}

TEST(ConfigTest, UpdaterCarriesOneHttpsEndpointAndTheReleaseKey) {
    const auto& facilities = context().settings.facilities;
    ASSERT_TRUE(facilities.is_object());
    ASSERT_EQ(facilities.size(), 1u);
    const auto& updater = facilities.at("updater");

    const auto& endpoints = updater.at("endpoints");
    ASSERT_EQ(endpoints.size(), 1u);
    const std::string endpoint = endpoints.at(0).get<std::string>();
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("latest.json")) << endpoint;

    const std::string pubkey = updater.at("pubkey").get<std::string>();
    // 152 characters are 38 groups of four, at most 114 decoded bytes.
    ASSERT_EQ(pubkey.size(), 152u);
    const auto key_file = base64_decode(pubkey);
    ASSERT_TRUE(key_file.has_value());
    // The setting holds the entire key file encoded once more, comment line and final newline
    // included. Replacing the key file means encoding it again for the setting.
    EXPECT_EQ(*key_file, read_file(source_dir / "keys/orvanta-release.pub"));

    // A minisign public key file: comment line, then base64 of "Ed" + key id + key.
    const auto newline = key_file->find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_TRUE(key_file->starts_with("untrusted comment:"));
    const std::string key_line = key_file->substr(newline + 1);
    ASSERT_TRUE(key_line.ends_with('\n'));
    // The newline must go first, since base64_decode refuses it.
    const auto key = base64_decode(std::string_view(key_line).substr(0, key_line.size() - 1));
    ASSERT_TRUE(key.has_value());
    // 2 bytes of "Ed", 8 of key id and 32 of key make 42.
    EXPECT_EQ(key->size(), 42u);
    EXPECT_TRUE(key->starts_with("Ed"));
}

TEST(ConfigTest, WindowIconIsVisible32x32Rgba) {
    const auto& icon = context().window_icon;
    ASSERT_NE(icon.rgba, nullptr);
    // 32 x 32 pixels at 4 bytes each.
    ASSERT_EQ(icon.size, 4096u);
    bool any_opaque = false;
    // Alpha is the fourth byte of each pixel, hence the start at 3. One pixel that isn't fully
    // transparent is enough.
    for (std::size_t i = 3; i < icon.size; i += 4) any_opaque = any_opaque || icon.rgba[i] != 0;
    EXPECT_TRUE(any_opaque);
}

// The first hyphen starts the pre-release and later ones belong to it; a plus starts the build
// part, where leading zeros such as "001" are fine. The last case is the largest 64-bit number.
TEST(SemanticVersionTest, ParsesValidVersions) {
    const struct {
        std::string_view text;
        SemanticVersion expected;
    } cases[] = {
        {"2.0.8", {2, 0, 8, "", ""}},
        {"0.0.0", {0, 0, 0, "", ""}},
        {"10.20.30", {10, 20, 30, "", ""}},
        {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
        {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
        {"1.0.0-x-y.z--", {1, 0, 0, "x-y.z--", ""}},
        {"1.0.0+001.sha-5114f85", {1, 0, 0, "", "001.sha-5114f85"}},
        {"1.0.0-rc.1+build.1", {1, 0, 0, "rc.1", "build.1"}},
        {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_semantic_version(c.text), c.expected) << c.text;
    }
}

TEST(SemanticVersionTest, RejectsInvalidVersions) {
    // Besides missing or extra parts, these cover leading zeros in a number or a numeric
    // pre-release part ("01"), empty parts between dots, characters such as '_', a second plus,
    // and a major number one above the 64-bit limit.
    for (const std::string_view text : {
             "",       "2",        "2.0",        "2.0.8.1",   "v2.0.8",    " 2.0.8",     "2.0.8 ",
             "02.0.8", "2.00.8",   "2.0.08",     "2..8",      "2.0.",      "-1.0.0",     "2.0.8-",
             "2.0.8+", "2.0.8-01", "2.0.8-a..b", "2.0.8-a_b", "2.0.8+a+b", "2.0.8+a..b", "18446744073709551616.0.0",
             "1.a.0",
         }) {
        EXPECT_EQ(parse_semantic_version(text), std::nullopt) << '"' << text << '"';
    }
}

}  // namespace
