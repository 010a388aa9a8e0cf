#include <gtest/gtest.h>

#include <compare>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_settings.hpp"
#include "updater/updater.hpp"
#include "updates/test_keys.hpp"

namespace {

using namespace orvanta::updater;
using nlohmann::json;
namespace test_support = orvanta::updater::test_support;

const std::string endpoint = "https://releases.example/desktop/latest/latest.json";

TEST(UpdaterSettingsTest, TheCompiledInSettingsAreUsable) {
    const auto context = orvanta::config::build_app_settings();
    const auto settings = parse_settings(context.settings.facilities.at("updater"));
    ASSERT_TRUE(settings) << settings.error().reason;
    EXPECT_EQ(settings->endpoint, "https://releases.orvanta.app/desktop/latest/latest.json");
    // The key id that keys/orvanta-release.pub names in its comment.
    EXPECT_EQ(settings->public_key.key_id_text(), "90AC6D85E8F14728");
}

TEST(UpdaterSettingsTest, AWellFormedEntryGivesTheEndpointAndKey) {
    const test_support::TestKey key;
    const auto settings = parse_settings({{"endpoints", {endpoint}}, {"pubkey", key.settings_pubkey()}});
    ASSERT_TRUE(settings) << settings.error().reason;
    EXPECT_EQ(settings->endpoint, endpoint);
    EXPECT_EQ(settings->public_key.key_id, key.key_id());
    EXPECT_EQ(settings->public_key.key, key.public_key().key);
}

TEST(UpdaterSettingsTest, MalformedSettingsAreRefusedWithTheirReason) {
    const std::string pubkey = test_support::TestKey().settings_pubkey();
    using test_support::base64;
    struct Case {
        const char* what;
        json settings;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"not an object", json::array(), "expected an object"},
        {"no endpoints", {{"pubkey", pubkey}}, "exactly one address"},
        {"no endpoint", {{"endpoints", json::array()}, {"pubkey", pubkey}}, "exactly one address"},
        {"two endpoints", {{"endpoints", {endpoint, endpoint}}, {"pubkey", pubkey}}, "exactly one address"},
        {"endpoint not text", {{"endpoints", {42}}, {"pubkey", pubkey}}, "exactly one address"},
        {"http endpoint",
         {{"endpoints", {"http://releases.example/latest.json"}}, {"pubkey", pubkey}},
         "http:// addresses are refused"},
        {"ftp endpoint",
         {{"endpoints", {"ftp://releases.example/latest.json"}}, {"pubkey", pubkey}},
         "ftp:// addresses are refused"},
        {"not an address", {{"endpoints", {"latest.json"}}, {"pubkey", pubkey}}, "not a valid address"},
        {"credentials",
         {{"endpoints", {"https://user:secret@releases.example/latest.json"}}, {"pubkey", pubkey}},
         "carries credentials"},
        {"not latest.json",
         {{"endpoints", {"https://releases.example/latest.txt"}}, {"pubkey", pubkey}},
         "the address of latest.json"},
        {"no key", {{"endpoints", {endpoint}}}, "\"pubkey\" must be"},
        {"key not text", {{"endpoints", {endpoint}}, {"pubkey", 7}}, "\"pubkey\" must be"},
        {"key not Base64", {{"endpoints", {endpoint}}, {"pubkey", "not*base64"}}, "not Base64"},
        {"key line only", {{"endpoints", {endpoint}}, {"pubkey", base64("RWQ=\n")}}, "not a minisign public-key file"},
        {"key of the wrong size",
         {{"endpoints", {endpoint}}, {"pubkey", base64("untrusted comment: x\nRWQoR/HohW2skJTRejF3RYK+wSfg\n")}},
         "not a minisign Ed25519 key"},
    };
    for (const auto& c : cases) {
        const auto settings = parse_settings(c.settings);
        ASSERT_FALSE(settings) << c.what;
        EXPECT_EQ(settings.error().kind, ErrorKind::Settings) << c.what;
        EXPECT_TRUE(settings.error().reason.starts_with("the updater settings are malformed: ")) << c.what;
        EXPECT_NE(settings.error().reason.find(c.reason), std::string::npos)
            << c.what << ": " << settings.error().reason;
    }
}

TEST(SemanticVersionTest, PrecedenceFollowsSemanticVersioning) {
    // Each one ranks below the next.
    const std::vector<std::string> ascending = {"1.0.0-alpha",
                                                "1.0.0-alpha.1",
                                                "1.0.0-alpha.beta",
                                                "1.0.0-beta",
                                                "1.0.0-beta.2",
                                                "1.0.0-beta.11",
                                                "1.0.0-rc.1",
                                                "1.0.0",
                                                "1.0.1",
                                                "1.1.0",
                                                "1.10.0",
                                                "2.0.0-0",
                                                "2.0.0-rc.1.x",
                                                "2.0.0",
                                                "2.0.8-99999999999999999999",
                                                "2.0.8-100000000000000000000",
                                                "2.0.8",
                                                "10.0.0"};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            const auto a = orvanta::config::parse_semantic_version(ascending[i]);
            const auto b = orvanta::config::parse_semantic_version(ascending[j]);
            ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
            EXPECT_EQ(orvanta::config::compare_precedence(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
        }
    }
    const auto plain = orvanta::config::parse_semantic_version("2.0.8");
    const auto built = orvanta::config::parse_semantic_version("2.0.8+build.5");
    EXPECT_EQ(orvanta::config::compare_precedence(*plain, *built), std::strong_ordering::equal);
}

}  // namespace
