// The operating system's services as the core sees them, on every system.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "platform/system.hpp"
#include "temp_dir.hpp"
#include "updates/test_keys.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = orvanta::platform;
using orvanta::test::TempDir;
using orvanta::updater::test_support::read_file;
using orvanta::updater::test_support::write_file;

std::string bytes_of(const fs::path& file) {
    // Tells a callback that never ran from one given an empty file, which would leave an empty
    // string.
    std::string seen = "(not called)";
    const auto error = platform::with_file_bytes(file, [&](std::span<const std::uint8_t> bytes) {
        // Copied within the callback, so the result does not depend on how long the span stays
        // valid.
        seen.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    if (error) return "error: " + error.message();
    return seen;
}

TEST(SystemTest, PrivateFoldersAreNewEachTimeAndOnlyOurs) {
    const TempDir dir;
    std::set<fs::path> made;
    for (int i = 0; i < 3; ++i) {
        const auto folder = platform::make_private_folder(dir.path(), ".orvanta-update-");
        ASSERT_TRUE(folder) << folder.error().message();
        EXPECT_EQ(folder->parent_path(), dir.path());
        EXPECT_TRUE(folder->filename().string().starts_with(".orvanta-update-"));
        EXPECT_TRUE(fs::is_directory(*folder));
#ifndef _WIN32
        // owner_all is mode 0700: group and others get nothing.
        EXPECT_EQ(fs::status(*folder).permissions(), fs::perms::owner_all);
#endif
        made.insert(*folder);
    }
    // A set drops equal paths, so three entries mean three different names.
    EXPECT_EQ(made.size(), 3u);
    // A missing parent is an error; it is not created on the way.
    EXPECT_FALSE(platform::make_private_folder(dir / "missing", "x-"));
}

TEST(SystemTest, APrivateFileIsNewAndKeepsWhatIsWritten) {
    const TempDir dir;
    auto file = platform::create_private_file(dir / "download.part");
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_EQ(std::fwrite("release", 1, 7, file->get()), 7u);
    // A true value would be an error. The file has to be closed before it is read back, since the
    // seven bytes may still sit in the stdio buffer.
    EXPECT_FALSE(platform::close_file(std::move(*file)));
    EXPECT_EQ(read_file(dir / "download.part"), "release");
#ifndef _WIN32
    EXPECT_EQ(fs::status(dir / "download.part").permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
    // Whatever is there already is never written through.
    EXPECT_FALSE(platform::create_private_file(dir / "download.part"));
    // The refused second call must not have truncated the file either.
    EXPECT_EQ(read_file(dir / "download.part"), "release");
}

TEST(SystemTest, AFileIsReadWholeAndOnlyARegularFile) {
    const TempDir dir;
    write_file(dir / "small", "signed bytes");
    write_file(dir / "empty", "");
    // The odd 17 bytes keep the size from being a multiple of a usual buffer size, so a lost last
    // part would show.
    const std::string large(3 * 1024 * 1024 + 17, 'r');
    write_file(dir / "large", large);
    EXPECT_EQ(bytes_of(dir / "small"), "signed bytes");
    // An empty file still has to reach the callback, with an empty span; otherwise "(not called)"
    // would come back.
    EXPECT_EQ(bytes_of(dir / "empty"), "");
    EXPECT_EQ(bytes_of(dir / "large"), large);
    EXPECT_TRUE(bytes_of(dir / "missing").starts_with("error: "));
    // A folder exists but is not a regular file, so it has to give an error rather than empty
    // content.
    EXPECT_TRUE(bytes_of(dir.path()).starts_with("error: "));
}

TEST(SystemTest, ExchangingSwapsBothOrSaysItCannot) {
    const TempDir dir;
    write_file(dir / "new" / "which", "new");
    write_file(dir / "old" / "which", "old");
    const auto error = platform::exchange_paths(dir / "new", dir / "old");
    // Not every system or file system can swap two paths in one step. That answer is accepted, but
    // only if both folders are still as they were; any other error fails the test.
    if (error == std::errc::not_supported) {
        EXPECT_EQ(read_file(dir / "old" / "which"), "old");
        EXPECT_EQ(read_file(dir / "new" / "which"), "new");
    } else {
        ASSERT_FALSE(error) << error.message();
        EXPECT_EQ(read_file(dir / "old" / "which"), "new");
        EXPECT_EQ(read_file(dir / "new" / "which"), "old");
    }
}

TEST(SystemTest, TheProgramAndTheUsersFoldersAreKnown) {
    const auto program = platform::own_executable();
    ASSERT_TRUE(program) << program.error().message();
    EXPECT_TRUE(program->is_absolute());
    EXPECT_TRUE(fs::is_regular_file(*program));
    // Only the start of the name is compared, which leaves room for an ending such as ".exe".
    EXPECT_TRUE(program->filename().string().starts_with("unit_tests")) << *program;

    EXPECT_FALSE(platform::home_folder().empty());
    for (const auto folder : {platform::BaseFolder::Config, platform::BaseFolder::Data, platform::BaseFolder::LocalData,
                              platform::BaseFolder::Cache, platform::BaseFolder::Temp}) {
        const auto path = platform::base_folder(folder);
        ASSERT_TRUE(path) << static_cast<int>(folder);
        EXPECT_TRUE(fs::path(*path).is_absolute()) << *path;
    }
}

TEST(SystemTest, ADedicatedThreadRunsTheWorkAndReportsAFailure) {
    bool ran = false;
    EXPECT_EQ(platform::run_on_dedicated_thread("test-thread", 8 * 1024 * 1024, [&] { ran = true; }),
              platform::DedicatedThreadOutcome::Finished);
    // Reading the flag straight after the call relies on run_on_dedicated_thread returning only
    // when the work is done.
    EXPECT_TRUE(ran);
    // An exception leaving a thread's own function would normally end the whole process; here it
    // has to come back as an outcome.
    EXPECT_EQ(platform::run_on_dedicated_thread("test-thread", 8 * 1024 * 1024, [] { throw std::runtime_error("no"); }),
              platform::DedicatedThreadOutcome::Failed);
}

}  // namespace
