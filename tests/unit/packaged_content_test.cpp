/*
 * Checks the content built into the program against the page in the source tree: there is one
 * entry, it is found by its exact path only, and it decompresses to the same bytes as the source
 * page. The expected bytes are read from ORVANTA_SOURCE_DIR when the tests run, so the source tree
 * must be present, and a packaged copy that no longer matches the page fails. Since decompress
 * takes a single entry, damaged streams are tested with entries made up on the spot, without
 * touching the packaged ones.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "config/packaged_content.hpp"

namespace {

using orvanta::config::decompress;
using orvanta::config::packaged_content;
using orvanta::config::PackagedEntry;

// Binary mode keeps the CRLF line ends, which a text stream would translate on Windows. If the
// file cannot be opened, the failure is recorded and the result is empty.
std::string source_splash_page() {
    const auto path = std::filesystem::path(ORVANTA_SOURCE_DIR) / "frontend-stub/splash.html";
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The search resumes one character after each match, so overlapping matches count: four dots
// contain "..." twice.
std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

TEST(PackagedContentTest, HoldsExactlyTheSplashPage) {
    const auto& content = packaged_content();
    ASSERT_EQ(content.entries.size(), 1u);
    const PackagedEntry& entry = content.entries.front();
    EXPECT_EQ(entry.path, "/splash.html");
    EXPECT_EQ(entry.mime_type, "text/html");
    // Compares addresses: find must point at the stored entry, not at a copy.
    EXPECT_EQ(content.find("/splash.html"), &entry);
}

TEST(PackagedContentTest, OtherPathsAreNotFound) {
    for (const std::string_view path : {"", "/", "/splash.htm", "splash.html", "/SPLASH.HTML", "/splash.html/",
                                        "/splash.html?x=1", "//splash.html", "/frontend-stub/splash.html"}) {
        EXPECT_EQ(packaged_content().find(path), nullptr) << '"' << path << '"';
    }
}

TEST(PackagedContentTest, DecompressesToTheSourcePage) {
    const auto* entry = packaged_content().find("/splash.html");
    ASSERT_NE(entry, nullptr);
    const auto page = decompress(*entry);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(*page, source_splash_page());
    EXPECT_LT(entry->compressed.size(), page->size());
}

TEST(PackagedContentTest, SplashPageIsTwelveCrlfLinesWithoutExternalResources) {
    const std::string page = source_splash_page();
    // Equal counts of CRLF and of plain LF mean that no line ends in a bare LF.
    EXPECT_EQ(count(page, "\r\n"), 12u);
    EXPECT_EQ(count(page, "\n"), 12u);
    EXPECT_TRUE(page.ends_with("</body></html>\r\n"));
    EXPECT_EQ(count(page, "\xE2\x80\xA6"), 1u);  // the ellipsis character, not three dots
    EXPECT_EQ(count(page, "..."), 0u);
    EXPECT_NE(page.find("<title>Orvanta</title>"), std::string::npos);
    // Shown before the server is up and without a content policy: nothing to fetch or run.
    for (const std::string_view tag : {"<script", "<img", "<link", "src=", "href=", "url(", "@import"}) {
        EXPECT_EQ(page.find(tag), std::string::npos) << tag;
    }
}

TEST(PackagedContentTest, CorruptStreamDecompressesToNothing) {
    const auto& good = packaged_content().find("/splash.html")->compressed;
    // A complete stream followed by one more byte must be refused as well, so decoding the page
    // successfully is not enough; the input has to end there.
    std::vector<std::uint8_t> trailing(good.begin(), good.end());
    trailing.push_back(0x00);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"truncated", {good.begin(), good.begin() + good.size() / 2}},
        {"trailing byte", trailing},
        {"garbage", {0xff, 0xff, 0xff, 0xff, 0x12, 0x34, 0x56, 0x78}},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        const PackagedEntry entry{"/broken.html", c.bytes, "text/html"};
        EXPECT_EQ(decompress(entry), std::nullopt) << c.name;
    }
}

}  // namespace
