#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "shell/download_name.hpp"

using orvanta::shell::safe_download_name;

TEST(DownloadName, KeepsAPlainName) {
    EXPECT_EQ(safe_download_name("report.pdf"), "report.pdf");
    EXPECT_EQ(safe_download_name("Übersicht 2026 (final).tar.gz"), "Übersicht 2026 (final).tar.gz");
}

TEST(DownloadName, KeepsOnlyTheLastPathComponent) {
    const std::pair<std::string, std::string> cases[] = {
        {"../autostart.desktop", "autostart.desktop"},
        {"../../.config/autostart/evil.desktop", "evil.desktop"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\start.bat", "start.bat"},
        {"folder/", "download"},
    };
    for (const auto& [suggested, offered] : cases) EXPECT_EQ(safe_download_name(suggested), offered) << suggested;
}

TEST(DownloadName, NeverHidesTheFile) {
    EXPECT_EQ(safe_download_name(".bashrc"), "bashrc");
    EXPECT_EQ(safe_download_name("...profile"), "profile");
    EXPECT_EQ(safe_download_name(" . .hidden "), "hidden");
}

TEST(DownloadName, DropsControlAndReorderingCharacters) {
    EXPECT_EQ(safe_download_name(std::string("a\nb\tc\0d\x7f"
                                             "e.txt",
                                             13)),
              "abcde.txt");
    EXPECT_EQ(safe_download_name("invoice\u202Etxt.exe"), "invoicetxt.exe");
    EXPECT_EQ(safe_download_name("a\u0085b\u2066c\u200Fd"), "abcd");
}

TEST(DownloadName, DropsInvisibleAndBlankCharacters) {
    // Each one between "a" and "b.txt": default-ignorable (combining
    // grapheme joiner, Hangul fillers, variation selector, tag, musical
    // formatting, soft hyphen, Mongolian vowel separator, word joiner) or a
    // blank that is not a plain space (Braille blank, figure, narrow
    // no-break, no-break, ideographic, medium mathematical and en spaces).
    const char* hidden[] = {"\u034F", "\u115F", "\u3164", "\uFFA0", "\uFE0F",     "\U000E0041", "\U0001D173",
                            "\u00AD", "\u180E", "\u2060", "\u2800", "\u2007",     "\u202F",     "\u00A0",
                            "\u3000", "\u205F", "\u2002", "\u1160", "\U0001BCA0", "\uFFF0"};
    for (const char* character : hidden)
        EXPECT_EQ(safe_download_name(std::string("a") + character + "b.txt"), "ab.txt") << character;
    EXPECT_EQ(safe_download_name("\u3164\u2800.txt\u2007"), "txt") << "nothing visible before the dot";
    EXPECT_EQ(safe_download_name("\u2800"), "download");
    // Visible characters next to those ranges stay.
    EXPECT_EQ(safe_download_name("\u3163\u2801\uFE10\u0350.txt"), "\u3163\u2801\uFE10\u0350.txt");
}

TEST(DownloadName, DropsInvalidUtf8) {
    EXPECT_EQ(safe_download_name("a\xff"
                                 "b\xc0\xaf"
                                 "c\xed\xa0\x80"
                                 "d.txt"),
              "abcd.txt");
}

TEST(DownloadName, FallsBackWhenNothingIsLeft) {
    for (const char* suggested : {"", ".", "..", "../", " ", "\x01\x02", "./.."})
        EXPECT_EQ(safe_download_name(suggested), "download") << suggested;
}

TEST(DownloadName, CutsALongNameAndKeepsItsExtension) {
    // Names from just under the file system's limit of 255 bytes to well
    // over it leave room for the suffix the web view writes under.
    using orvanta::shell::longest_download_name;
    static_assert(longest_download_name + std::string_view(".wkdownload").size() <= 255);
    for (const std::size_t stem : {236, 241, 251, 296}) {
        const auto name = safe_download_name(std::string(stem, 'x') + ".pdf");
        EXPECT_EQ(name.size(), std::min<std::size_t>(stem + 4, longest_download_name)) << stem;
        EXPECT_EQ(name.substr(name.size() - 4), ".pdf") << stem;
    }
    // Never in the middle of a character.
    const auto wide = safe_download_name(std::string(200, 'x') + std::string(40, '\xC3') + "\xA9");
    EXPECT_LE(wide.size(), longest_download_name);
    const auto accents = safe_download_name(std::string(230, 'x') + "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9");
    EXPECT_EQ(accents, std::string(230, 'x') + "\u00E9\u00E9\u00E9\u00E9");
}
