// What a child's reads become as events: the whole lines of one read come as
// one event, in their place among the lines that only a later read or the
// stream's end completes, and a consumer taking events one at a time still
// gets one line each.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "shell/process_output.hpp"

namespace {

using orvanta::shell::ProcessEvent;
using orvanta::shell::ProcessEvents;
using orvanta::shell::ProcessOutput;
using Kind = ProcessEvent::Kind;

struct Told {
    Kind kind;
    std::string bytes;
    bool operator==(const Told&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Told& told) {
    return out << static_cast<int>(told.kind) << ":" << ::testing::PrintToString(told.bytes);
}

// Reads and ends played to a ProcessOutput, one step each time it waits for
// more, as a platform's reader would report them (a stream's buffer is read
// into again only once what it holds is handed out).
class Played final : public ProcessEvents {
public:
    using Step = std::function<void(ProcessOutput&)>;
    explicit Played(std::vector<Step> steps) : steps_(std::move(steps)) {}

    // As a backend reads: never a stream that is held back.
    static Step read(ProcessOutput::Stream stream, std::string bytes) {
        return [stream, bytes](ProcessOutput& output) {
            if (output.held_back(stream)) throw std::logic_error("a held back stream was read");
            const std::span<char> buffer = output.buffer(stream);
            std::copy(bytes.begin(), bytes.end(), buffer.begin());
            output.received(stream, bytes.size());
        };
    }
    static Step end(int exit_code) {
        return [exit_code](ProcessOutput& output) {
            output.finished(ProcessOutput::Stdout);
            output.finished(ProcessOutput::Stderr);
            output.terminated(exit_code);
        };
    }

    std::span<const ProcessEvent> next_events() override {
        return output_.next_events([this] { steps_.at(next_step_++)(output_); });
    }
    bool stop_requested() const override { return false; }

private:
    ProcessOutput output_;
    std::vector<Step> steps_;
    std::size_t next_step_ = 0;
};

TEST(ProcessOutputTest, TheWholeLinesOfAReadComeAsOneEventAndOneByOneThroughNext) {
    using Out = ProcessOutput;
    const auto steps = [] {
        return std::vector<Played::Step>{
            Played::read(Out::Stdout, "one\ntwo\r\nthree\rfour"),
            Played::read(Out::Stderr, "e1\ne2\n"),
            Played::read(Out::Stdout, " more\nfive\n"),
            Played::read(Out::Stdout, "six"),
            Played::end(3),
        };
    };
    Played together(steps());
    std::vector<Told> batched;
    for (std::span<const ProcessEvent> events; !(events = together.next_events()).empty();) {
        for (const ProcessEvent& event : events) batched.push_back({event.kind, std::string(event.bytes)});
    }
    const std::vector<Told> expected_batched = {
        {Kind::StdoutLines, "one\ntwo\r\n"},
        {Kind::StdoutLine, "three\r"},
        {Kind::StderrLines, "e1\ne2\n"},
        {Kind::StdoutLine, "four more\n"},
        {Kind::StdoutLines, "five\n"},
        {Kind::StdoutLine, "six"},
        {Kind::Terminated, ""},
    };
    EXPECT_EQ(batched, expected_batched);

    Played one_by_one(steps());
    std::vector<Told> single;
    std::optional<int> exit_code;
    while (const auto event = one_by_one.next()) {
        single.push_back({event->kind, std::string(event->bytes)});
        if (event->kind == Kind::Terminated) exit_code = event->exit_code;
    }
    const std::vector<Told> expected_single = {
        {Kind::StdoutLine, "one\n"},  {Kind::StdoutLine, "two\r\n"}, {Kind::StdoutLine, "three\r"},
        {Kind::StderrLine, "e1\n"},   {Kind::StderrLine, "e2\n"},    {Kind::StdoutLine, "four more\n"},
        {Kind::StdoutLine, "five\n"}, {Kind::StdoutLine, "six"},     {Kind::Terminated, ""},
    };
    EXPECT_EQ(single, expected_single);
    EXPECT_EQ(exit_code, 3);
}

TEST(ProcessOutputTest, WhileALongLineIsOpenTheOtherStreamsLinesWaitAndThenComeOneByOne) {
    using Out = ProcessOutput;
    std::vector<Played::Step> steps;
    const std::string chunk(Out::read_chunk, 'x');
    for (std::size_t read = 0; read < Out::long_line_piece; read += chunk.size()) {
        steps.push_back(Played::read(Out::Stderr, chunk));
    }
    steps.push_back(Played::read(Out::Stdout, "a\nb\n"));
    steps.push_back(Played::read(Out::Stderr, "y\nz\n"));
    steps.push_back(Played::end(0));
    Played played(std::move(steps));
    std::vector<Told> told;
    std::vector<bool> continues;
    while (const auto event = played.next()) {
        told.push_back({event->kind, std::string(event->bytes)});
        continues.push_back(event->continues);
    }
    const std::vector<Told> expected = {
        {Kind::StderrLine, std::string(Out::long_line_piece, 'x')},
        {Kind::StderrLine, "y\n"},
        {Kind::StdoutLine, "a\n"},
        {Kind::StdoutLine, "b\n"},
        {Kind::StderrLine, "z\n"},
        {Kind::Terminated, ""},
    };
    EXPECT_EQ(told, expected);
    EXPECT_EQ(continues, (std::vector<bool>{true, false, false, false, false, false}));
}

TEST(ProcessOutputTest, WhileALongLineIsOpenTheOtherStreamIsStillReadHoweverMuchItPrints) {
    // Far more than may wait in memory: the rest is set aside, and all of it
    // comes after the long line, in order.
    using Out = ProcessOutput;
    std::string line(99, 'l');
    line += '\n';
    const std::size_t lines_per_read = Out::read_chunk / line.size();
    const std::size_t reads = 3 * Out::waiting_lines_limit / Out::read_chunk;
    std::string read_bytes;
    for (std::size_t i = 0; i < lines_per_read; ++i) read_bytes += line;

    std::vector<Played::Step> steps;
    const std::string chunk(Out::read_chunk, 'x');
    for (std::size_t read = 0; read <= Out::long_line_piece; read += chunk.size()) {
        steps.push_back(Played::read(Out::Stderr, chunk));
    }
    for (std::size_t read = 0; read < reads; ++read) steps.push_back(Played::read(Out::Stdout, read_bytes));
    steps.push_back(Played::read(Out::Stderr, "end\n"));
    steps.push_back(Played::read(Out::Stdout, "last\n"));
    steps.push_back(Played::end(0));
    Played played(std::move(steps));

    std::string long_line;
    std::size_t stdout_lines = 0;
    bool terminated = false;
    while (const auto event = played.next()) {
        ASSERT_FALSE(terminated);
        if (event->kind == Kind::Terminated) {
            terminated = true;
        } else if (event->kind == Kind::StderrLine) {
            ASSERT_EQ(stdout_lines, 0u) << "a line of standard output inside the open line";
            long_line += event->bytes;
        } else {
            ASSERT_EQ(event->kind, Kind::StdoutLine);
            ASSERT_TRUE(long_line.ends_with("end\n"));
            const bool last = stdout_lines == reads * lines_per_read;
            ASSERT_EQ(event->bytes, last ? "last\n" : line) << stdout_lines;
            ++stdout_lines;
        }
    }
    EXPECT_TRUE(terminated);
    EXPECT_EQ(stdout_lines, reads * lines_per_read + 1);
    EXPECT_EQ(long_line, std::string(chunk.size() * (Out::long_line_piece / chunk.size() + 1), 'x') + "end\n");
}

}  // namespace
