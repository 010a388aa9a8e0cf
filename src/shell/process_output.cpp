#include "shell/process_output.hpp"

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
    state.splitter.feed(
        {state.buffer.data(), size}, [&](std::string_view run) { add_run(state, run); },
        [&](std::string_view line, bool continues) { add_line(state, line, continues); });
}

void ProcessOutput::finished(Stream stream) {
    StreamState& state = streams_[stream];
    state.splitter.finish([&](std::string_view line, bool continues) { add_line(state, line, continues); });
}

bool ProcessOutput::held_back(Stream stream) const {
    const StreamState& state = streams_[stream];
    return state.waiting_bytes.size() + state.waiting.size() * sizeof(WaitingLine) >= waiting_lines_limit;
}

void ProcessOutput::error(std::string text, bool fatal) {
    queue_.push_back({ProcessEvent::Kind::StreamError, {}, kept_.emplace_back(std::move(text)), std::nullopt});
    ended_ |= fatal;
}

void ProcessOutput::terminated(std::optional<int> exit_code) {
    queue_.push_back({ProcessEvent::Kind::Terminated, {}, {}, exit_code});
    ended_ = true;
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
