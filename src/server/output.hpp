// Turning the bytes a server prints into log lines: splitting the pipe's stream
// into lines, decoding them as UTF-8 and trimming trailing white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvanta::server {

// Decodes UTF-8, replacing each maximal subpart of an ill-formed sequence with
// one U+FFFD (the practice browsers follow), so a garbled byte never swallows
// the well-formed text after it. Valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// The same without a copy for well-formed input, which most output is: returns
// `bytes` itself when it is valid, otherwise the decoded text, which it leaves
// in `scratch` (reused from line to line, so the pump allocates nothing).
std::string_view decode_utf8_lossy(std::string_view bytes, std::string& scratch);

// True when `bytes` is well-formed UTF-8 (no surrogates, overlongs or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `text` (valid UTF-8) without its trailing Unicode White_Space characters;
// leading ones are kept.
std::string_view trim_trailing_white_space(std::string_view text);

// Whether every byte of `bytes` is ASCII: eight at a time, the last eight
// overlapping those before rather than going one by one.
inline bool is_ascii(std::string_view bytes) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    if (size < 8) {
        for (const char c : bytes)
            if (static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
    }
    std::uint64_t word;
    for (std::size_t at = 0; at + 8 < size; at += 8) {
        std::memcpy(&word, data + at, sizeof word);
        if (word & high_bits) return false;
    }
    std::memcpy(&word, data + size - 8, sizeof word);
    return (word & high_bits) == 0;
}

// The White_Space characters of ASCII: tab to carriage return, and space.
inline bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// log_text for a line with a byte beyond ASCII.
std::string_view log_text_beyond_ascii(std::string_view bytes, std::string& scratch);

// The text a log keeps of a line: trim_trailing_white_space(decode_utf8_lossy(
// bytes, scratch)), with a short way, inline, for a line of ASCII only, which
// most are (this runs for every line the server prints).
inline std::string_view log_text(std::string_view bytes, std::string& scratch) {
    if (!is_ascii(bytes)) return log_text_beyond_ascii(bytes, scratch);
    // ASCII is valid UTF-8, and its only white space is ASCII's.
    while (!bytes.empty() && is_ascii_white_space(bytes.back())) bytes.remove_suffix(1);
    return bytes;
}

// How many bytes at the end of `bytes` begin a UTF-8 sequence that more bytes
// could still complete (0 to 3). Text cut there decodes, piece by piece, to
// exactly what the whole decodes to: no character or ill-formed subpart is
// split between the pieces.
std::size_t unfinished_utf8_tail(std::string_view bytes);

// Cuts a child's output stream into lines as chunks arrive.
//
// A line ends at "\n"; it ends at "\r" only when the data available at that
// moment holds no "\n". "Available" is the unconsumed buffer after appending
// the chunk just read: while that buffer contains a "\n", everything up to and
// including the first "\n" is one line (a "\r" before it stays inside the
// line); once no "\n" remains, everything up to and including each "\r" is one
// line. A "\r" that is the last byte read is held until the next read (or the
// end of the stream) shows whether a "\n" follows it: "a\r" then "\nb" is the
// line "a\r\n", as "a\r\nb" read at once would be, while "a\r" then "b" is
// the line "a\r". Terminators stay in the emitted bytes.
//
// Lines have no length limit, but the splitter holds at most about
// `piece_size` bytes of one: beyond that a line is handed out in pieces, each
// but the last marked as continuing, cut where no UTF-8 sequence is split.
// Lines that fit are always handed out whole.
class LineSplitter {
public:
    static constexpr std::size_t unlimited = std::string::npos;

    explicit LineSplitter(std::size_t piece_size = unlimited) : piece_size_(piece_size) {}

    // Calls emit(bytes, continues) for each line (`continues`: more of this
    // line follows in later calls). `emit` sees views valid only during the
    // call, except that a line lying whole in `chunk` is a view into `chunk`
    // itself (so it lives as long as the chunk does); lines begun in an
    // earlier chunk, and pieces, lie in the splitter's own buffer. `emit`
    // must not feed this splitter again. A template, as the server's every
    // line passes through here: `emit` is called directly, not through a
    // std::function.
    template <class Emit>
    void feed(std::string_view chunk, Emit&& emit) {
        feed(
            chunk, [&emit](std::string_view run) { for_each_line_of_run(run, emit); }, emit);
    }

    // The same, except that lines lying whole in `chunk` that end in "\n"
    // come in runs: emit_run(bytes) for a stretch of `chunk` that is one or
    // more such lines, in their place among the other lines. Cut at each "\n"
    // (for_each_line_of_run), a run gives exactly the lines feed would hand
    // out one by one: while a "\n" is left, only "\n" ends a line. A flood of
    // output then costs one call per read, not one per line.
    template <class EmitRun, class Emit>
    void feed(std::string_view chunk, EmitRun&& emit_run, Emit&& emit);

    // Calls emit(line, false) for each line of `run` (one or more lines, each
    // ending in "\n").
    template <class Emit>
    static void for_each_line_of_run(std::string_view run, Emit&& emit) {
        while (!run.empty()) {
            const std::size_t end = run.find('\n') + 1;
            emit(run.substr(0, end), false);
            run.remove_prefix(end);
        }
    }

    // End of stream: an unterminated rest becomes the final line (or the
    // final piece of one).
    template <class Emit>
    void finish(Emit&& emit);

private:
    // Where the first line of `rest` ends (just past its terminator), or npos
    // when none ends there yet. Once no "\n" is left in the chunk, every "\r"
    // ends a line, except one that is the chunk's last byte (held, see
    // above); `newline_left` remembers that, which keeps a chunk of many "\r"
    // lines from being searched for "\n" again for each of them.
    static std::size_t line_end(std::string_view rest, bool& newline_left) {
        if (newline_left) {
            const std::size_t newline = rest.find('\n');
            if (newline != std::string_view::npos) return newline + 1;
            newline_left = false;
        }
        const std::size_t carriage_return = rest.find('\r');
        if (carriage_return == std::string_view::npos || carriage_return + 1 == rest.size()) {
            return std::string_view::npos;
        }
        return carriage_return + 1;
    }

    // Hands out what is pending as a piece once it has grown too long to hold.
    template <class Emit>
    void hand_on_piece(Emit& emit);

    std::size_t piece_size_;
    // Never holds a "\n", nor a "\r" except as its last byte (held, see above).
    std::string pending_;
    // Pieces of the line in pending_ have been handed out.
    bool line_open_ = false;
};

template <class EmitRun, class Emit>
void LineSplitter::feed(std::string_view chunk, EmitRun&& emit_run, Emit&& emit) {
    if (chunk.empty()) return;
    const auto emit_line = [&](std::string_view line) {
        emit(line, false);
        line_open_ = false;
    };
    if (!pending_.empty() && pending_.back() == '\r') {
        // This read decides the held "\r": a "\n" right after it belongs to
        // the same line end (servers on Windows end every line with "\r\n",
        // and a read may fall between the two).
        if (chunk.front() == '\n') {
            pending_ += '\n';
            chunk.remove_prefix(1);
        }
        emit_line(pending_);
        pending_.clear();
    }

    bool newline_left = true;
    if (!pending_.empty()) {
        // What is pending holds no terminator, so its line ends where the
        // chunk's first line does.
        const std::size_t end = line_end(chunk, newline_left);
        if (end == std::string_view::npos) {
            pending_.append(chunk);
            hand_on_piece(emit);
            return;
        }
        pending_.append(chunk.substr(0, end));
        emit_line(pending_);
        pending_.clear();
        chunk.remove_prefix(end);
    }
    // Lines that lie whole in the chunk are handed out from there, uncopied:
    // those up to the last "\n" as one run, then any that "\r" ends.
    if (newline_left) {
        const std::size_t last_newline = chunk.rfind('\n');
        if (last_newline != std::string_view::npos) {
            emit_run(chunk.substr(0, last_newline + 1));
            line_open_ = false;
            chunk.remove_prefix(last_newline + 1);
        }
        newline_left = false;
    }
    for (std::size_t end; (end = line_end(chunk, newline_left)) != std::string_view::npos;) {
        emit_line(std::string_view(chunk.data(), end));
        chunk.remove_prefix(end);
    }
    pending_.assign(chunk);
    hand_on_piece(emit);
}

template <class Emit>
void LineSplitter::hand_on_piece(Emit& emit) {
    // A held "\r" has ended its line already, so what is pending then is at
    // most what was pending before plus this chunk: no piece is needed.
    if (pending_.size() < piece_size_ || pending_.back() == '\r') return;
    const std::size_t cut = pending_.size() - unfinished_utf8_tail(pending_);
    if (cut == 0) return;
    emit(std::string_view(pending_).substr(0, cut), true);
    line_open_ = true;
    pending_.erase(0, cut);
}

template <class Emit>
void LineSplitter::finish(Emit&& emit) {
    // A line handed out in pieces is closed even when nothing of it is left.
    if (pending_.empty() && !line_open_) return;
    const std::string rest = std::move(pending_);
    pending_.clear();
    line_open_ = false;
    emit(rest, false);
}

}  // namespace orvanta::server
