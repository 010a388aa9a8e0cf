#include <gtest/gtest.h>

#include <string>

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
    const std::string stem(300, 'x');
    const auto name = safe_download_name(stem + ".pdf");
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.substr(name.size() - 4), ".pdf");
    // Never in the middle of a character.
    const auto wide = safe_download_name(std::string(200, 'x') + std::string(40, '\xC3') + "\xA9");
    EXPECT_LE(wide.size(), 255u);
}
