// A child's two output streams turned into ProcessEvents, the same on every
// platform: each backend reads its pipes its own way into the buffers kept
// here and says when a stream or the process has ended; the lines, the long
// line's pieces, the other stream's lines held back meanwhile and the order of
// the events are decided here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_file.hpp"
#include "platform/process.hpp"
#include "server/output.hpp"

namespace orvanta::shell {

class ProcessOutput {
public:
    enum Stream : int { Stdout = 0, Stderr = 1 };

    // At most this much is read per stream per wake-up: lines are handed out
    // between reads, so what waits in memory stays this small however fast
    // the server prints, and a server waiting for room in a full pipe gets
    // some after every few thousand lines rather than after a large batch.
    static constexpr std::size_t read_chunk = 64 * 1024;
    // A line longer than this is handed on in pieces rather than held whole,
    // so a line of any length costs a few times this much memory.
    static constexpr std::size_t long_line_piece = 256 * 1024;
    // While one stream's long line is handed on in pieces, the other stream's
    // lines wait so they cannot land inside its record. Up to this much of
    // them (text plus bookkeeping) waits in memory; what that stream prints
    // beyond it is set aside unsplit in a temporary file and split once the
    // long line has ended. Both pipes are read all along: a server never
    // blocks on one because of what it prints on the other, and memory stays
    // this small however much waits.
    static constexpr std::size_t waiting_lines_limit = 4 * 1024 * 1024;

    // All the events not handed out yet. When all that was read is handed
    // out (and so no longer in use), calls `wait_for_more` until it has
    // reported something through the calls below or the end; empty once the
    // stream has ended. The events stay valid until the next call. A
    // template, so that waiting costs no call through a std::function.
    template <class WaitForMore>
    std::span<const ProcessEvent> next_events(WaitForMore&& wait_for_more) {
        if (taken_ == queue_.size()) {
            start_over();
            while (queue_.empty() && !ended_) {
                if (!take_set_aside()) wait_for_more();
            }
        }
        const std::span<const ProcessEvent> events(queue_.data() + taken_, queue_.size() - taken_);
        taken_ = queue_.size();
        return events;
    }

    // Where the next read of `stream` goes: call only from wait_for_more,
    // and only while the stream is not held back.
    std::span<char> buffer(Stream stream) { return streams_[stream].buffer; }
    // `size` bytes were read into buffer(stream).
    void received(Stream stream, std::size_t size);
    // End of file: an unterminated rest becomes the stream's last line.
    void finished(Stream stream);
    // Do not read this stream for now: its output is being set aside and no
    // temporary file could take it, so it stays in the pipe instead (its
    // server may then block on it, but memory stays bounded).
    bool held_back(Stream stream) const;

    // A failure reading a pipe or waiting for the process, told as a
    // StreamError; `fatal` ends the event stream after it (no Terminated).
    void error(std::string text, bool fatal = false);
    // The process has ended (and both streams have been finished): the last
    // event, once what was set aside has been handed out too. `exit_code` is
    // none when a signal ended it.
    void terminated(std::optional<int> exit_code);
    bool ended() const { return ended_; }
    // Nothing read in this wake-up yet: the buffers may be read into (again).
    bool nothing_queued() const { return queue_.empty(); }

private:
    // A line kept back while the other stream's long line is open.
    struct WaitingLine {
        std::size_t size;
        bool continues;
    };

    // A stream's output set aside unsplit while too much of it waits: in a
    // temporary file, or (only when none can be had) in memory, where the
    // stream is then held back after one read.
    struct SetAside {
        platform::NativeFile file;
        bool file_failed = false;
        std::uint64_t written = 0;  // bytes in the file
        std::uint64_t taken = 0;    // of them, fed to the splitter already
        std::string in_memory{};    // after the file's bytes
        // Where bytes taken back are read into: the stream's own buffer may
        // have a read under way (overlapped reads on Windows).
        std::vector<char> buffer{};

        bool empty() const { return taken == written && in_memory.empty(); }
    };

    struct StreamState {
        ProcessEvent::Kind kind;
        ProcessEvent::Kind run_kind;
        server::LineSplitter splitter{long_line_piece};
        // What the last read brought. The lines handed out point into it, so
        // it is read into again only once they are all handed out.
        std::vector<char> buffer = std::vector<char>(read_chunk);
        // Lines read while the other stream's long line is open: their bytes
        // one after another, and each line's size.
        std::string waiting_bytes{};
        std::vector<WaitingLine> waiting{};
        SetAside set_aside{};
        bool finish_pending = false;  // its end came while output was set aside
    };

    void start_over();
    // Whether `stream`'s lines may not be queued now: the other's long line
    // is open and as much as may wait in memory already does.
    bool must_wait(const StreamState& stream) const;
    void feed(StreamState& stream, std::string_view chunk);
    void set_aside(StreamState& stream, std::string_view bytes);
    // Feeds one chunk of what each stream set aside that may be queued now;
    // ends the streams and the events whose end waited for it. Call only
    // when nothing is queued. False when nothing was done.
    bool take_set_aside();
    bool nothing_set_aside() const { return streams_[0].set_aside.empty() && streams_[1].set_aside.empty(); }
    void finish_now(StreamState& stream);
    static bool lies_in(const std::vector<char>& buffer, std::string_view bytes) {
        const std::less<const char*> before;
        return !before(bytes.data(), buffer.data()) &&
               !before(buffer.data() + buffer.size(), bytes.data() + bytes.size());
    }
    StreamState& other(const StreamState& stream) { return &stream == &streams_[0] ? streams_[1] : streams_[0]; }
    // `bytes` as it can be handed out: a line in the stream's read buffer
    // stays there until all is handed out; one the splitter put together in a
    // buffer of its own is valid only now, so it is kept (keep).
    std::string_view lasting(const StreamState& stream, std::string_view bytes) {
        if (lies_in(stream.buffer, bytes) || lies_in(stream.set_aside.buffer, bytes)) return bytes;
        return keep(bytes);
    }
    std::string_view keep(std::string_view bytes);
    // Queues a line (or a piece of one) of `stream`. Every line the server
    // prints passes here, so the common case, a whole line while no long
    // line is open, is queued inline; add_line_in_turn sees to the rest.
    void add_line(StreamState& stream, std::string_view bytes, bool continues) {
        if (open_line_ == nullptr && !continues && other(stream).waiting.empty()) {
            queue_.emplace_back(stream.kind, lasting(stream, bytes));
            return;
        }
        add_line_in_turn(stream, bytes, continues);
    }
    void add_line_in_turn(StreamState& stream, std::string_view bytes, bool continues);
    // Queues a run of whole lines lying in the stream's read buffer as one
    // event, or line by line when they must wait or close a long line.
    void add_run(StreamState& stream, std::string_view run) {
        if (open_line_ == nullptr && other(stream).waiting.empty()) {
            queue_.emplace_back(stream.run_kind, run);
            return;
        }
        server::LineSplitter::for_each_line_of_run(
            run, [&](std::string_view line, bool) { add_line_in_turn(stream, line, false); });
    }
    void release_waiting(StreamState& stream);

    StreamState streams_[2] = {{ProcessEvent::Kind::StdoutLine, ProcessEvent::Kind::StdoutLines},
                               {ProcessEvent::Kind::StderrLine, ProcessEvent::Kind::StderrLines}};
    std::vector<ProcessEvent> queue_;  // events from the last reads; those before taken_ are handed out
    std::size_t taken_ = 0;
    // Texts of queued events that lie in no read buffer. A deque, so that
    // adding one moves none of the others (short strings keep their text
    // inside).
    std::deque<std::string> kept_;
    StreamState* open_line_ = nullptr;  // the stream whose long line is being handed on in pieces
    bool ended_ = false;
    std::optional<std::optional<int>> end_pending_;  // Terminated, held until what was set aside is out
};

}  // namespace orvanta::shell
