#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/log_file.hpp"

namespace {

namespace fs = std::filesystem;
using orvanta::server::append_log_line;
using orvanta::server::LogLocation;
using orvanta::server::sidecar_log_location;
using orvanta::server::sidecar_log_path;
using orvanta::server::SidecarLogFile;

constexpr const char* log_relative = "Library/Logs/Orvanta/sidecar.log";

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::path(testing::TempDir()) / "orvanta-log-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

unsigned permissions(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Every regular file below `root` with its content, symbolic links not followed.
std::map<std::string, std::string> regular_files(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink()) files[entry.path().string()] = read_file(entry.path());
    }
    return files;
}

TEST(SidecarLogPathTest, HomeOrTmpThenLibraryLogs) {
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

TEST(SidecarLogFileTest, RecordsCarryTagAndTextWithoutTrailingWhiteSpace) {
    struct Case {
        const char* tag;
        std::string text;
        std::string record;
    };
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
        const LogLocation where{dir.path().string(), "case" + std::to_string(i) + "/sidecar.log"};
        const auto log = SidecarLogFile::open(where);
        ASSERT_TRUE(log->has_file());
        append_log_line(*log, cases[i].tag, cases[i].text);
        EXPECT_EQ(read_file(where.path()), cases[i].record) << testing::PrintToString(cases[i].text);
    }
}

TEST(SidecarLogFileTest, LaterRunsAppendAfterEarlierContent) {
    TempDir dir;
    const LogLocation where{dir.path().string(), log_relative};
    SidecarLogFile::open(where);  // creates the folders
    write_file(where.path(), "earlier\n");
    {
        const auto first = SidecarLogFile::open(where);
        append_log_line(*first, "out", "first run");
    }
    const auto second = SidecarLogFile::open(where);
    const auto concurrent = SidecarLogFile::open(where);
    append_log_line(*second, "out", "second run");
    append_log_line(*concurrent, "err", "other instance");
    EXPECT_EQ(read_file(where.path()), "earlier\n[out] first run\n[out] second run\n[err] other instance\n");
}

TEST(SidecarLogFileTest, CreatesPrivateFoldersAndFile) {
    TempDir dir;
    const LogLocation where{dir.path().string(), log_relative};
    ASSERT_TRUE(SidecarLogFile::open(where)->has_file());
    for (const char* folder : {"Library", "Library/Logs", "Library/Logs/Orvanta"}) {
        EXPECT_EQ(permissions(dir.path() / folder), 0700u) << folder;
    }
    EXPECT_EQ(permissions(where.path()), 0600u);
}

TEST(SidecarLogFileTest, BaseReachedThroughSymbolicLinkIsUsed) {
    TempDir dir;
    fs::create_directory(dir.path() / "real-home");
    fs::create_directory_symlink(dir.path() / "real-home", dir.path() / "home");
    const auto log = SidecarLogFile::open({(dir.path() / "home").string(), log_relative});
    ASSERT_TRUE(log->has_file());
    append_log_line(*log, "out", "hi");
    EXPECT_EQ(read_file(dir.path() / "real-home" / log_relative), "[out] hi\n");
}

// The read end of a planted FIFO, held open while the log is opened.
int reader = -1;

// Each setup prepares `base` so that the log must not be opened; `outside` is a
// folder beside it that a planted link may point to.
TEST(SidecarLogFileTest, RunsWithoutFileWhenThePathIsUnsafeOrUnusable) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& base, const fs::path& outside)> plant;
    };
    const std::vector<Case> cases = {
        {"symbolic link at the file name",
         [](const fs::path& base, const fs::path& outside) {
             fs::create_directories(base / "Library/Logs/Orvanta");
             fs::create_symlink(outside / "victim.txt", base / log_relative);
         }},
        {"dangling symbolic link at the file name",
         [](const fs::path& base, const fs::path& outside) {
             fs::create_directories(base / "Library/Logs/Orvanta");
             fs::create_symlink(outside / "new.txt", base / log_relative);
         }},
        {"symbolic link as a folder",
         [](const fs::path& base, const fs::path& outside) {
             fs::create_directory(base);
             fs::create_directory(outside / "Library");
             fs::create_directory_symlink(outside / "Library", base / "Library");
         }},
        {"FIFO at the file name, with a reader",
         [](const fs::path& base, const fs::path&) {
             fs::create_directories(base / "Library/Logs/Orvanta");
             ASSERT_EQ(::mkfifo((base / log_relative).c_str(), 0600), 0);
             reader = ::open((base / log_relative).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(reader, 0);
         }},
        {"folder at the file name",
         [](const fs::path& base, const fs::path&) { fs::create_directories(base / log_relative); }},
        {"file where a folder belongs",
         [](const fs::path& base, const fs::path&) {
             fs::create_directories(base / "Library");
             write_file(base / "Library/Logs", "not a folder");
         }},
        {"base is a file", [](const fs::path& base, const fs::path&) { write_file(base, "not a folder"); }},
        {"base is missing", [](const fs::path&, const fs::path&) {}},
    };
    for (const auto& c : cases) {
        reader = -1;
        TempDir dir;
        const fs::path base = dir.path() / "base";
        const fs::path outside = dir.path() / "outside";
        fs::create_directory(outside);
        write_file(outside / "victim.txt", "untouched\n");
        c.plant(base, outside);
        const auto before = regular_files(dir.path());

        const auto log = SidecarLogFile::open({base.string(), log_relative});
        EXPECT_FALSE(log->has_file()) << c.name;
        append_log_line(*log, "out", "must go nowhere");

        EXPECT_EQ(regular_files(dir.path()), before) << c.name;
        EXPECT_FALSE(fs::exists(outside / "new.txt")) << c.name;
        if (reader >= 0) ::close(reader);
    }
}

TEST(SidecarLogFileTest, FolderOfAnotherUserIsNotUsed) {
    TempDir dir;
    fs::create_directories(dir.path() / "Library/Logs");
    if (::chown((dir.path() / "Library").c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "changing a folder's owner needs root";
    }
    const auto log = SidecarLogFile::open({dir.path().string(), log_relative});
    EXPECT_FALSE(log->has_file());
    EXPECT_FALSE(fs::exists(dir.path() / "Library/Logs/Orvanta"));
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
                append_log_line(*log, w % 2 ? "err" : "out", std::to_string(w) + ":" + std::string(200, 'a' + w));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::map<std::string, int> counts;
    std::istringstream lines(read_file(where.path()));
    for (std::string line; std::getline(lines, line);) ++counts[line];
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(writers));
    for (int w = 0; w < writers; ++w) {
        const std::string expected =
            std::string(w % 2 ? "[err] " : "[out] ") + std::to_string(w) + ":" + std::string(200, 'a' + w);
        EXPECT_EQ(counts[expected], lines_each) << w;
    }
}

}  // namespace
