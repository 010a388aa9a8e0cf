// The one Base64 decoder, under both of its rules: where padding may be left
// out, and what happens to spare bits and stray characters; and its encoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/base64.hpp"

namespace {

using orvanta::config::base64_decode;
using orvanta::config::base64_encode;
using orvanta::config::Base64Rule;

struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> canonical;  // nothing: refused
    std::optional<std::string> lenient;
};

const std::vector<Case> cases = {
    {"empty", "", "", ""},
    {"no padding needed", "QUJD", "ABC", "ABC"},
    {"one padding character", "QUI=", "AB", "AB"},
    {"two padding characters", "QQ==", "A", "A"},
    {"padding left out (two bytes)", "QUI", std::nullopt, "AB"},
    {"padding left out (one byte)", "QQ", std::nullopt, "A"},
    {"padding short by one", "QQ=", std::nullopt, std::nullopt},
    {"three padding characters", "Q===", std::nullopt, std::nullopt},
    {"padding after a full group", "QUJD====", std::nullopt, std::nullopt},
    {"padding in the middle", "QQ==QUJD", std::nullopt, std::nullopt},
    {"one character left over", "QUJDR", std::nullopt, std::nullopt},
    {"one character left over, padded", "QUJDR===", std::nullopt, std::nullopt},
    {"spare bits set", "QR==", std::nullopt, "A"},
    {"spare bits set, unpadded", "QUJ", std::nullopt, "AB"},
    {"outside the alphabet", "QU*D", std::nullopt, std::nullopt},
    {"URL-safe alphabet", "-_-_", std::nullopt, std::nullopt},
    {"white space", "QUJD\n", std::nullopt, std::nullopt},
    {"all byte values survive", "AP8Q7w==", std::string("\x00\xff\x10\xef", 4), std::string("\x00\xff\x10\xef", 4)},
};

TEST(Base64, DecodesUnderEachRule) {
    for (const auto& c : cases) {
        EXPECT_EQ(base64_decode(c.text, Base64Rule::Canonical), c.canonical) << c.name;
        EXPECT_EQ(base64_decode(c.text, Base64Rule::Lenient), c.lenient) << c.name;
    }
}

TEST(Base64, DecodesIntoBytes) {
    const auto bytes = base64_decode<std::vector<std::uint8_t>>("AP8=", Base64Rule::Lenient);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x00, 0xff}));
}

// What the encoder writes, the canonical rule reads back: every case that
// both rules decode alike comes back to its own text.
TEST(Base64, EncodesWhatTheCanonicalRuleReads) {
    for (const auto& c : cases) {
        if (c.canonical) {
            EXPECT_EQ(base64_encode(*c.canonical), c.text) << c.name;
        }
    }
    const std::vector<std::uint8_t> bytes{0x00, 0xff, 0x10};
    EXPECT_EQ(base64_encode(bytes), "AP8Q");
    for (std::size_t size = 0; size < 6; ++size) {
        const std::string text(size, '\xa5');
        EXPECT_EQ(base64_decode(base64_encode(text), Base64Rule::Canonical), text) << size << " bytes";
    }
}

}  // namespace
