// The page interface's path arithmetic in both styles: characters beyond
// ASCII kept as they came, Windows' drives, shares and device paths, and
// paths of any number of parts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/path_text.hpp"

namespace {

using orvanta::shell::PathStyle;
namespace path = orvanta::shell;

constexpr PathStyle posix = PathStyle::Posix;
constexpr PathStyle windows = PathStyle::Windows;

TEST(PathTextTest, Normalize) {
    struct Case {
        PathStyle style;
        const char* path;
        const char* normal;
    };
    const Case cases[] = {
        {posix, "", "."},
        {posix, "a/./b//c/", "a/b/c"},
        {posix, "a/..", "."},
        {posix, "../a/../../b", "../../b"},
        {posix, "/../a", "/a"},
        {posix, "//a", "/a"},
        {posix, "/home/J\xC3\xB6rg/../J\xC3\xB6rg/x", "/home/J\xC3\xB6rg/x"},
        {windows, "C:\\Users\\J\xC3\xB6rg\\Documents\\..\\x", "C:\\Users\\J\xC3\xB6rg\\x"},
        {windows, "C:/a//b/", "C:\\a\\b"},
        {windows, "C:\\..", "C:\\"},
        {windows, "C:a\\..\\..", "C:.."},
        {windows, "\\a\\..\\..\\b", "\\b"},
        {windows, "\\\\server\\share\\a\\..\\..", "\\\\server\\share"},
        {windows, "//server/share/x", "\\\\server\\share\\x"},
        {windows, "\\\\.\\CON", "\\\\.\\CON"},
        {windows, "\\\\?\\C:\\a\\.\\b", "\\\\?\\C:\\a\\b"},
    };
    for (const Case& c : cases) EXPECT_EQ(path::normalize_path(c.path, c.style), c.normal) << c.path;
}

TEST(PathTextTest, IsAbsolute) {
    struct Case {
        PathStyle style;
        const char* path;
        bool absolute;
    };
    const Case cases[] = {
        {posix, "/a", true},
        {posix, "a/b", false},
        {posix, "C:\\a", false},
        {windows, "C:\\a", true},
        {windows, "c:/a", true},
        {windows, "C:a", false},
        {windows, "\\a", false},
        {windows, "a\\b", false},
        {windows, "\\\\server\\share\\x", true},
        {windows, "\\\\server\\share", true},
        {windows, "\\\\.\\CON", true},
        {windows, "\\\\?\\C:\\x", true},
    };
    for (const Case& c : cases) EXPECT_EQ(path::is_absolute_path(c.path, c.style), c.absolute) << c.path;
}

TEST(PathTextTest, JoinResolveFolderAndFileName) {
    EXPECT_EQ(path::join_paths({"a", "", "/b", "../c"}, posix), "a/c");
    EXPECT_EQ(path::join_paths({"C:\\J\xC3\xB6rg", "x/y"}, windows), "C:\\J\xC3\xB6rg\\x\\y");
    EXPECT_EQ(path::resolve_paths({"a", "/b", "c"}, "/cwd", posix), "/b/c");
    EXPECT_EQ(path::resolve_paths({"a/.."}, "/cwd", posix), "/cwd");
    EXPECT_EQ(path::resolve_paths({"\\\\server\\share"}, "C:\\cwd", windows), "\\\\server\\share");
    EXPECT_EQ(path::resolve_paths({"x", "\\y"}, "D:\\cwd", windows), "D:\\y");
    EXPECT_EQ(path::resolve_paths({"\\y"}, "\\\\server\\share\\cwd", windows), "\\\\server\\share\\y");
    EXPECT_EQ(path::resolve_paths({"D:x"}, "D:\\cwd", windows), "D:\\cwd\\x");
    EXPECT_EQ(path::resolve_paths({"E:x"}, "D:\\cwd", windows), "E:\\x");
    EXPECT_EQ(path::resolve_paths({"J\xC3\xB6rg"}, "C:\\Users", windows), "C:\\Users\\J\xC3\xB6rg");
    EXPECT_EQ(path::path_folder("/a/b", posix), "/a");
    EXPECT_EQ(path::path_folder("/a", posix), "/");
    EXPECT_EQ(path::path_folder("a", posix), ".");
    EXPECT_EQ(path::path_folder("C:\\Users\\J\xC3\xB6rg\\Library\\Logs\\Orvanta\\sidecar.log", windows),
              "C:\\Users\\J\xC3\xB6rg\\Library\\Logs\\Orvanta");
    EXPECT_EQ(path::path_folder("C:\\a", windows), "C:\\");
    EXPECT_EQ(path::path_folder("\\\\server\\share\\x", windows), "\\\\server\\share");
    EXPECT_EQ(path::path_file_name("/a/b.tar.gz/", posix), "b.tar.gz");
    EXPECT_EQ(path::path_file_name("/", posix), "");
    EXPECT_EQ(path::path_file_name("C:\\x\\J\xC3\xB6rg.txt", windows), "J\xC3\xB6rg.txt");
}

TEST(PathTextTest, ManyPartsTakeTimeInProportion) {
    // A page may send any number of parts: a million of them are handled as
    // quickly as their length allows (the suite's time limit would catch
    // work that grows with the square of it).
    std::string long_path;
    std::vector<std::string> parts;
    for (int i = 0; i < 1000000; ++i) {
        long_path += i % 3 == 2 ? "../" : "part/";
        parts.push_back(i % 3 == 2 ? ".." : "part");
    }
    for (const PathStyle style : {posix, windows}) {
        const std::string normal = path::normalize_path(long_path, style);
        EXPECT_EQ(normal.size(), 333333u * 5 + 4) << normal.substr(0, 40);
        EXPECT_EQ(path::join_paths(parts, style), normal);
        EXPECT_EQ(path::path_file_name(long_path, style), "part");
    }
}

}  // namespace
