/*
 * Checks where the sidecar log is placed for a given home and what its records look like in the
 * file. The path tests pass home values to the location functions and compare the results, for
 * Windows names on any platform as well. The other tests open a log in a temporary folder, append
 * records and compare the file's bytes. A record goes in whole through append_log_line or as a
 * series of append_part calls, the last one flagged as the end, and both ways must give the same
 * bytes. cut_text supplies those parts without splitting a character.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_file_fixture.hpp"
#include "server/log_file.hpp"
#include "temp_dir.hpp"

namespace {

using orvanta::test::TempDir;

namespace fs = std::filesystem;
using orvanta::server::append_log_line;
using orvanta::server::LogBase;
using orvanta::server::LogFallbacks;
using orvanta::server::LogLocation;
using orvanta::server::open_sidecar_log;
using orvanta::server::sidecar_log_location;
using orvanta::server::sidecar_log_path;
using orvanta::server::SidecarLogFile;

using orvanta::test::log_relative;
using orvanta::test::read_file;
using orvanta::test::repeated;
using orvanta::test::write_file;

// Every regular file below `root` with its content, symbolic links not followed.
std::map<std::string, std::string> regular_files(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The second test is needed because is_regular_file() answers for a link's target.
        if (entry.is_regular_file() && !entry.is_symlink()) files[entry.path().string()] = read_file(entry.path());
    }
    return files;
}

TEST(SidecarLogPathTest, HomeOrTmpThenLibraryLogs) {
    // A separator already at the end of the home is not doubled, and "/" alone works as a base. An
    // empty home counts as an unset one.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"/home/u", "/home/u/Library/Logs/Orvanta/sidecar.log"},
        {"/home/u/", "/home/u/Library/Logs/Orvanta/sidecar.log"},
        {"/", "/Library/Logs/Orvanta/sidecar.log"},
        {std::nullopt, "/tmp/Library/Logs/Orvanta/sidecar.log"},
        {"", "/tmp/Library/Logs/Orvanta/sidecar.log"},
    };
    for (const auto& [home, expected] : cases) {
        EXPECT_EQ(sidecar_log_path(home), expected) << testing::PrintToString(home);
        EXPECT_EQ(sidecar_log_location(home).path(), expected) << testing::PrintToString(home);
    }
    EXPECT_EQ(sidecar_log_location(std::nullopt).base, "/tmp");
}

TEST(SidecarLogPathTest, OnWindowsComponentsAreJoinedWithABackslashWhereNoSeparatorEndsThePath) {
    using orvanta::server::PathStyle;
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        // Rooted on the current drive: the system resolves it there.
        {std::nullopt, "/tmp\\Library\\Logs\\Orvanta\\sidecar.log"},
        {"", "/tmp\\Library\\Logs\\Orvanta\\sidecar.log"},
        {"C:\\Users\\u", "C:\\Users\\u\\Library\\Logs\\Orvanta\\sidecar.log"},
        {"C:\\Users\\u\\", "C:\\Users\\u\\Library\\Logs\\Orvanta\\sidecar.log"},
        // "/" ends a path as well as "\".
        {"C:/Users/u/", "C:/Users/u/Library\\Logs\\Orvanta\\sidecar.log"},
        {"C:\\", "C:\\Library\\Logs\\Orvanta\\sidecar.log"},
        {"C:", "C:\\Library\\Logs\\Orvanta\\sidecar.log"},
        {"\\\\server\\share\\caf\xC3\xA9", "\\\\server\\share\\caf\xC3\xA9\\Library\\Logs\\Orvanta\\sidecar.log"},
    };
    for (const auto& [home, expected] : cases) {
        EXPECT_EQ(sidecar_log_path(home, PathStyle::Windows), expected) << testing::PrintToString(home);
        const LogLocation location = sidecar_log_location(home, PathStyle::Windows);
        EXPECT_EQ(location.path(), expected) << testing::PrintToString(home);
        EXPECT_EQ(location.kind, home && !home->empty() ? LogBase::Home : LogBase::Shared);
    }
    // Relative to the current folder or to the current folder of a drive:
    // not a place of the user's.
    for (const char* relative : {"Users\\u", "C:Users\\u", ".\\u"}) {
        // A relative home is treated like a missing one and gives the same path under /tmp.
        EXPECT_EQ(sidecar_log_path(relative, PathStyle::Windows), "/tmp\\Library\\Logs\\Orvanta\\sidecar.log")
            << relative;
    }
    // A private place of our own is named the same way.
    EXPECT_EQ((LogLocation{"C:\\Users\\u\\AppData\\Local", "Orvanta/sidecar.log", LogBase::Private, PathStyle::Windows}
                   .path()),
              "C:\\Users\\u\\AppData\\Local\\Orvanta\\sidecar.log");
}

TEST(SidecarLogPathTest, TheNativeStyleIsTheBuildsOwn) {
#ifdef _WIN32
    EXPECT_EQ(orvanta::server::native_path_style(), orvanta::server::PathStyle::Windows);
#else
    EXPECT_EQ(orvanta::server::native_path_style(), orvanta::server::PathStyle::Posix);
#endif
}

TEST(SidecarLogFileTest, RecordsCarryTagAndTextWithoutTrailingWhiteSpace) {
    struct Case {
        const char* tag;
        std::string text;
        std::string record;
    };
    // Only the end is trimmed; leading white space stays. U+00A0 and U+3000 count as white space
    // too and take 2 and 3 bytes in UTF-8, so trimming has to remove whole characters.
    const std::vector<Case> cases = {
        {"out", "", "[out] \n"},
        {"out", "  x \r\n", "[out]   x\n"},
        {"err", " \t\r\n", "[err] \n"},
        {"err", "listening on 4890", "[err] listening on 4890\n"},
        {"out", "a\u00A0", "[out] a\n"},
        {"out", "a\u3000 ", "[out] a\n"},
        {"out", "\u3000a", "[out] \u3000a\n"},
    };
    TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A folder for each case, so the file read back holds that case's record alone.
        const LogLocation where{dir.path().string(), "case" + std::to_string(i) + "/sidecar.log"};
        const auto log = SidecarLogFile::open(where);
        ASSERT_TRUE(log->has_file());
        append_log_line(*log, cases[i].tag, cases[i].text);
        // The log is still open here, so a record must have reached the file by the time the
        // append returns.
        EXPECT_EQ(read_file(where.path()), cases[i].record) << testing::PrintToString(cases[i].text);
    }
}

TEST(SidecarLogFileTest, LaterRunsAppendAfterEarlierContent) {
    TempDir dir;
    const LogLocation where{dir.path().string(), log_relative};
    SidecarLogFile::open(where);  // creates the folders
    // Writes the file anew, which needs the folders from the line above, as an output stream
    // creates none.
    write_file(where.path(), "earlier\n");
    {
        const auto first = SidecarLogFile::open(where);
        append_log_line(*first, "out", "first run");
    }
    const auto second = SidecarLogFile::open(where);
    // Opened before either writes. Each write must go to the current end of the file; from a
    // position remembered at opening, the second record would overwrite the first.
    const auto concurrent = SidecarLogFile::open(where);
    append_log_line(*second, "out", "second run");
    append_log_line(*concurrent, "err", "other instance");
    EXPECT_EQ(read_file(where.path()), "earlier\n[out] first run\n[out] second run\n[err] other instance\n");
}

TEST(SidecarLogFileTest, ConcurrentWritersNeverInterleaveRecords) {
    TempDir dir;
    const LogLocation where{dir.path().string(), log_relative};
    const auto log = SidecarLogFile::open(where);
    constexpr int writers = 4;
    constexpr int lines_each = 300;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&log, w] {
            for (int i = 0; i < lines_each; ++i) {
                // Each writer repeats one line of its own, such as "[err] 1:" and 200 times "b",
                // so a mixed line matches no writer's.
                append_log_line(*log, w % 2 ? "err" : "out", std::to_string(w) + ":" + std::string(200, 'a' + w));
            }
        });
    }
    // The threads hold `log` by reference, and the file is complete only once they have all ended.
    for (auto& thread : threads) thread.join();

    std::map<std::string, int> counts;
    std::istringstream lines(read_file(where.path()));
    for (std::string line; std::getline(lines, line);) ++counts[line];
    // A torn or mixed line would appear as an additional key. This has to come before the lookups
    // below, because operator[] inserts what it does not find.
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(writers));
    for (int w = 0; w < writers; ++w) {
        const std::string expected =
            std::string(w % 2 ? "[err] " : "[out] ") + std::to_string(w) + ":" + std::string(200, 'a' + w);
        EXPECT_EQ(counts[expected], lines_each) << w;
    }
}

TEST(SidecarLogPathTest, OnlyAHomeThatIsValidUtf8IsUsedAndThenTrustedAsTheUsers) {
    // 0xFF can't occur in UTF-8, and 0xC3 at the end lacks the byte that must follow it, so both
    // homes are rejected whole, not repaired. "~" is not expanded and so counts as a relative
    // name.
    const std::vector<std::pair<std::optional<std::string>, LogLocation>> cases = {
        {"/home/u", {"/home/u", log_relative, LogBase::Home}},
        {"/home/caf\xC3\xA9", {"/home/caf\xC3\xA9", log_relative, LogBase::Home}},
        {"/home/\xFF", {"/tmp", log_relative, LogBase::Shared}},
        {"/home/caf\xC3", {"/tmp", log_relative, LogBase::Shared}},
        {std::nullopt, {"/tmp", log_relative, LogBase::Shared}},
        // Relative: the log would lie wherever Orvanta was launched.
        {"home/u", {"/tmp", log_relative, LogBase::Shared}},
        {"./u", {"/tmp", log_relative, LogBase::Shared}},
        {"~", {"/tmp", log_relative, LogBase::Shared}},
    };
    for (const auto& [home, expected] : cases) {
        const LogLocation location = sidecar_log_location(home);
        EXPECT_EQ(location.base, expected.base) << testing::PrintToString(home);
        EXPECT_EQ(location.relative, expected.relative) << testing::PrintToString(home);
        EXPECT_EQ(location.kind, expected.kind) << testing::PrintToString(home);
    }
}

// Cuts `text` (valid UTF-8) before each of `cuts` that falls on a character.
std::vector<std::string> cut_text(const std::string& text, const std::vector<std::size_t>& cuts) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        // Skips cuts at 0, repeated ones and those at or past the end, so no part is empty unless
        // the text is. The cuts must ascend, as one behind the last used is ignored.
        if (cut <= from || cut >= text.size()) continue;
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;  // inside a character
        parts.push_back(text.substr(from, cut - from));
        from = cut;
    }
    parts.push_back(text.substr(from));
    return parts;
}

TEST(SidecarLogFileTest, ARecordWrittenInPartsIsTheWholeRecord) {
    const std::vector<std::string> short_texts = {
        "", "abc", "  a  b  ", "a\u3000 \t", " \t \r\n", "x\u00A0y\u2003", "\u3000lead", "a \u2028 b \u205F\n",
    };
    TempDir dir;
    const LogLocation where{dir.path().string(), log_relative};
    {
        const auto log = SidecarLogFile::open(where);
        for (const auto& text : short_texts) {
            // Every way of cutting it in two and in three.
            for (std::size_t first = 1; first < text.size(); ++first) {
                // Where `second` equals `first` or the text's size, cut_text ignores it and two
                // parts result; otherwise up to three do. The empty text never gets this far,
                // since `first` starts at 1.
                for (std::size_t second = first; second <= text.size(); ++second) {
                    const auto parts = cut_text(text, {first, second});
                    for (std::size_t i = 0; i < parts.size(); ++i) {
                        log->append_part("err", parts[i], i + 1 == parts.size());
                    }
                    append_log_line(*log, "err", text);  // the same record, whole
                }
            }
        }
    }
    const std::string written = read_file(where.path());
    std::istringstream lines(written);
    std::size_t count = 0;
    // Reads the parted record and its whole twin as a pair. This relies on one line per record:
    // the texts have line breaks only at their end, where they are trimmed.
    for (std::string first, second; std::getline(lines, first) && std::getline(lines, second); count += 2) {
        ASSERT_EQ(first, second) << "record " << count;
    }
    // Keeps the test from passing on an empty file. The loops above write 205 pairs, so 410 lines
    // are expected.
    EXPECT_GT(count, 100u);
}

TEST(SidecarLogFileTest, LongRunsOfWhiteSpaceInAPartedRecordAreHeldAndStillExact) {
    struct Case {
        const char* name;
        std::string text;
        std::string record;
        // The last case's extra cuts, at 3145719 and 3145725, give a part of just 6 white-space
        // bytes after the long run, then one with 4 more and the "y".
        std::vector<std::size_t> cuts = {};  // besides one every 100,000 bytes
    };
    // Neighbouring characters differ, so this run can't be reduced to one character and a count.
    const std::string alternating = repeated(" \t", 1536 * 1024);  // 3 MiB
    const std::string wide = repeated("\u3000", 700 * 1024);       // 2.1 MiB
    const std::vector<Case> cases = {
        {"white space inside", "x" + alternating + "y" + wide + "z", "[out] x" + alternating + "y" + wide + "z\n"},
        {"white space at the end", "x" + alternating + "y" + wide, "[out] x" + alternating + "y\n"},
        {"only white space", alternating + wide, "[out] \n"},
        {"spill, text, spill again", alternating + "y" + alternating + "z" + alternating,
         "[out] " + alternating + "y" + alternating + "z\n"},
        {"a little white space after a spill",
         "x" + alternating + "y",
         "[out] x" + alternating + "y\n",
         {3 * 1024 * 1024 - 9, 3 * 1024 * 1024 - 3}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const LogLocation where{dir.path().string(), log_relative};
        {
            const auto log = SidecarLogFile::open(where);
            std::vector<std::size_t> cuts = c.cuts;
            // Where such a cut falls inside a wide space, cut_text drops it and the part simply
            // becomes longer.
            for (std::size_t at = 100000; at < c.text.size(); at += 100000) cuts.push_back(at);
            // The case's own cuts come first in the list, and cut_text would ignore the smaller
            // ones after them.
            std::sort(cuts.begin(), cuts.end());
            const auto parts = cut_text(c.text, cuts);
            ASSERT_GT(parts.size(), 10u) << c.name;
            for (std::size_t i = 0; i < parts.size(); ++i) log->append_part("out", parts[i], i + 1 == parts.size());
            // A following record shows that the parted one was ended properly and that trimmed
            // white space does not turn up later.
            append_log_line(*log, "err", "next");
        }
        const std::string written = read_file(where.path());
        // The 11 bytes are "[err] next\n". Comparing sizes first gives a readable failure, since
        // the content check prints only the case's name.
        EXPECT_EQ(written.size(), c.record.size() + 11) << c.name;
        EXPECT_TRUE(written == c.record + "[err] next\n") << c.name;
        // Nothing is left beside the log.
        EXPECT_EQ(regular_files(dir.path()).size(), 1u) << c.name;
    }
}

}  // namespace
