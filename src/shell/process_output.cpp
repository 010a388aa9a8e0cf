#include "shell/process_output.hpp"

#include <algorithm>

#include "platform/temporary_file.hpp"

namespace orvanta::shell {

void ProcessOutput::start_over() {
    // Everything read so far is handed out, and the consumer is done with it:
    // the buffers may be read into again. The slots are kept, so a flood of
    // lines costs no allocation per line.
    queue_.clear();
    kept_.clear();
    taken_ = 0;
}

void ProcessOutput::received(Stream stream, std::size_t size) {
    StreamState& state = streams_[stream];
    const std::string_view chunk(state.buffer.data(), size);
    // Once output is set aside, all that follows goes there too, in order.
    if (must_wait(state) || !state.set_aside.empty()) return set_aside(state, chunk);
    feed(state, chunk);
}

void ProcessOutput::feed(StreamState& stream, std::string_view chunk) {
    stream.splitter.feed(
        chunk, [&](std::string_view run) { add_run(stream, run); },
        [&](std::string_view line, bool continues) { add_line(stream, line, continues); });
}

void ProcessOutput::finished(Stream stream) {
    StreamState& state = streams_[stream];
    if (state.set_aside.empty()) return finish_now(state);
    state.finish_pending = true;
}

void ProcessOutput::finish_now(StreamState& stream) {
    stream.finish_pending = false;
    stream.splitter.finish([&](std::string_view line, bool continues) { add_line(stream, line, continues); });
}

bool ProcessOutput::must_wait(const StreamState& stream) const {
    return open_line_ != nullptr && open_line_ != &stream &&
           stream.waiting_bytes.size() + stream.waiting.size() * sizeof(WaitingLine) >= waiting_lines_limit;
}

bool ProcessOutput::held_back(Stream stream) const {
    const StreamState& state = streams_[stream];
    return state.set_aside.file_failed && (must_wait(state) || !state.set_aside.empty());
}

void ProcessOutput::set_aside(StreamState& stream, std::string_view bytes) {
    SetAside& aside = stream.set_aside;
    if (aside.in_memory.empty() && !aside.file_failed) {
        if (!aside.file) aside.file = platform::open_temporary_file();
        if (aside.file && platform::write_at(aside.file, aside.written, bytes)) {
            aside.written += bytes.size();
            return;
        }
        aside.file_failed = true;
    }
    aside.in_memory.append(bytes);
}

bool ProcessOutput::take_set_aside() {
    bool did_something = false;
    for (StreamState& stream : streams_) {
        SetAside& aside = stream.set_aside;
        if (aside.empty() || must_wait(stream)) continue;
        did_something = true;
        aside.buffer.resize(read_chunk);
        std::size_t size = 0;
        if (aside.taken < aside.written) {
            const std::ptrdiff_t n = platform::read_at(aside.file, aside.taken, aside.buffer);
            if (n <= 0) {
                error("failed to read back the server's output set aside in a temporary file");
                aside.taken = aside.written;
            } else {
                size = static_cast<std::size_t>(n);
                aside.taken += size;
            }
            if (aside.taken == aside.written) {
                // All read back: the file starts over, so its disk space is
                // given back rather than growing with every long line.
                platform::cut_file(aside.file, 0);
                aside.taken = aside.written = 0;
            }
        } else {
            size = std::min(aside.in_memory.size(), aside.buffer.size());
            std::copy_n(aside.in_memory.data(), size, aside.buffer.data());
            aside.in_memory.erase(0, size);
        }
        feed(stream, {aside.buffer.data(), size});
        if (aside.empty() && stream.finish_pending) finish_now(stream);
    }
    // A stream's end waits only while its output is set aside, so with both
    // emptied no end is pending either.
    if (end_pending_ && nothing_set_aside()) {
        queue_.push_back({ProcessEvent::Kind::Terminated, {}, {}, *end_pending_});
        end_pending_.reset();
        ended_ = true;
        did_something = true;
    }
    return did_something;
}

void ProcessOutput::error(std::string text, bool fatal) {
    queue_.push_back({ProcessEvent::Kind::StreamError, {}, kept_.emplace_back(std::move(text)), std::nullopt});
    ended_ |= fatal;
}

void ProcessOutput::terminated(std::optional<int> exit_code) {
    if (nothing_set_aside()) {
        queue_.push_back({ProcessEvent::Kind::Terminated, {}, {}, exit_code});
        ended_ = true;
        return;
    }
    end_pending_ = exit_code;
}

std::string_view ProcessOutput::keep(std::string_view bytes) { return kept_.emplace_back(bytes); }

// Queues a line (or a piece of one) of `stream`, unless the other stream's
// long line is open: then it waits until that line has ended.
void ProcessOutput::add_line_in_turn(StreamState& stream, std::string_view bytes, bool continues) {
    if (open_line_ && open_line_ != &stream) {
        stream.waiting_bytes.append(bytes);
        stream.waiting.push_back({bytes.size(), continues});
        return;
    }
    queue_.push_back({stream.kind, lasting(stream, bytes), {}, std::nullopt, continues});
    open_line_ = continues ? &stream : nullptr;
    if (!open_line_ && !other(stream).waiting.empty()) release_waiting(other(stream));
}

void ProcessOutput::release_waiting(StreamState& stream) {
    if (stream.waiting.empty()) return;
    const std::string_view bytes = kept_.emplace_back(std::move(stream.waiting_bytes));
    std::size_t at = 0;
    for (const WaitingLine& line : stream.waiting) {
        open_line_ = line.continues ? &stream : nullptr;
        queue_.push_back({stream.kind, bytes.substr(at, line.size), {}, std::nullopt, line.continues});
        at += line.size;
    }
    stream.waiting_bytes.clear();
    stream.waiting.clear();
}

}  // namespace orvanta::shell
