// The event stream of a real child process: long lines in pieces, and the
// other stream's lines kept out of a line that is still open.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

#include "platform/process.hpp"
#include "temp_dir.hpp"

namespace {

using orvanta::test::TempDir;

namespace fs = std::filesystem;
using orvanta::shell::ProcessEvent;

struct Lines {
    std::vector<std::string> out, err;
    std::size_t pieces = 0;  // events with `continues`
    std::size_t longest_piece = 0;
    std::size_t intruders = 0;  // lines of one stream inside the other's open line
    std::optional<int> exit_code;
    bool terminated = false;
};

// Runs `script` (sh) as a child and puts its lines back together.
Lines run_script(const std::string& script) {
    TempDir dir;
    const fs::path program = dir.path() / "print";
    std::ofstream(program) << "#!/bin/sh\n" << script;
    fs::permissions(program, fs::perms(0700));
    auto spawned = orvanta::shell::spawn({program.string(), {}});
    if (!spawned) throw std::runtime_error(spawned.error().message);

    // A reader that stopped for good would leave the script blocked on a
    // full pipe: give up on it after a minute rather than hang the suite.
    std::atomic<bool> done = false;
    std::thread watchdog([&] {
        for (int tenths = 0; tenths < 600 && !done; ++tenths)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) spawned->child->kill();
    });

    Lines lines;
    std::string open_line;
    // The stream whose line is open, if one is; an optional here draws a
    // false "may be used uninitialized" from GCC 12.
    bool line_open = false;
    ProcessEvent::Kind open_kind = ProcessEvent::Kind::StdoutLine;
    while (auto event = spawned->events->next()) {
        if (event->kind == ProcessEvent::Kind::Terminated) {
            lines.terminated = true;
            lines.exit_code = event->exit_code;
            continue;
        }
        if (event->kind == ProcessEvent::Kind::StreamError) continue;
        if (line_open && open_kind != event->kind) ++lines.intruders;
        if (event->continues) {
            ++lines.pieces;
            lines.longest_piece = std::max(lines.longest_piece, event->bytes.size());
            open_line += event->bytes;
            open_kind = event->kind;
            line_open = true;
            continue;
        }
        std::string line(event->bytes);
        if (line_open && open_kind == event->kind) {
            line = open_line + line;
            open_line.clear();
            line_open = false;
        }
        (event->kind == ProcessEvent::Kind::StdoutLine ? lines.out : lines.err).push_back(std::move(line));
    }
    done = true;
    watchdog.join();
    return lines;
}

// Whether the first `count` lines are those `seq -f '%099g' 1 count` prints.
::testing::AssertionResult numbered(const std::vector<std::string>& lines, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string number = std::to_string(i + 1);
        if (i >= lines.size() || lines[i] != std::string(99 - number.size(), '0') + number + "\n")
            return ::testing::AssertionFailure() << "line " << i + 1 << " of " << lines.size() << " is not " << number;
    }
    return ::testing::AssertionSuccess();
}

TEST(ProcessEventsTest, ALongLineComesInPiecesWithNothingOfTheOtherStreamInside) {
    // 3 MB of one standard output line, with 25,000 lines of 100 bytes on
    // standard error printed in its middle: they wait until the line ends.
    const Lines lines = run_script(
        "printf 'head'\n"
        "head -c 3000000 /dev/zero | tr '\\0' x\n"
        "seq -f '%099g' 1 25000 >&2\n"
        "printf 'tail\\n'\n"
        "echo after >&2\n"
        "printf 'last line\\n'\n");
    ASSERT_TRUE(lines.terminated);
    EXPECT_EQ(lines.exit_code, 0);
    ASSERT_EQ(lines.out.size(), 2u);
    EXPECT_TRUE(lines.out[0] == "head" + std::string(3000000, 'x') + "tail\n");
    EXPECT_EQ(lines.out[1], "last line\n");
    ASSERT_EQ(lines.err.size(), 25001u);
    EXPECT_TRUE(numbered(lines.err, 25000));
    EXPECT_EQ(lines.err.back(), "after\n");
    EXPECT_EQ(lines.intruders, 0u);
    EXPECT_GT(lines.pieces, 5u);
    EXPECT_LE(lines.longest_piece, 1024u * 1024u);
}

TEST(ProcessEventsTest, AServerNeverBlocksOnOneStreamBecauseTheOtherHasALongLineOpen) {
    // 300 KiB of standard output without a line end, then 10 MB of lines on
    // standard error, far more than may wait in memory and than its pipe
    // holds, and only then the line end: the server must get through it.
    const Lines lines = run_script(
        "head -c 307200 /dev/zero | tr '\\0' x\n"
        "seq -f '%099g' 1 100000 >&2\n"
        "printf '\\n'\n");
    ASSERT_TRUE(lines.terminated);
    EXPECT_EQ(lines.exit_code, 0);
    ASSERT_EQ(lines.out.size(), 1u);
    EXPECT_TRUE(lines.out[0] == std::string(307200, 'x') + "\n");
    ASSERT_EQ(lines.err.size(), 100000u);
    EXPECT_TRUE(numbered(lines.err, 100000));
    EXPECT_EQ(lines.intruders, 0u);
}

TEST(ProcessEventsTest, CarriageReturnLineFeedSplitAcrossWritesIsOneLineEnd) {
    const Lines lines = run_script("printf 'one\\r'; sleep 0.2; printf '\\ntwo\\r'; sleep 0.2; printf 'three\\r'\n");
    ASSERT_TRUE(lines.terminated);
    EXPECT_EQ(lines.out, (std::vector<std::string>{"one\r\n", "two\r", "three\r"}));
}

}  // namespace
