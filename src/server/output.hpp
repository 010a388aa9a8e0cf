// Turning the bytes a server prints into log lines: splitting the pipe's stream
// into lines, decoding them as UTF-8 and trimming trailing white space.
#pragma once

#include <cstddef>
#include <functional>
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
    // `continues`: more of this line follows in later calls.
    using Emit = std::function<void(std::string_view bytes, bool continues)>;

    static constexpr std::size_t unlimited = std::string::npos;

    explicit LineSplitter(std::size_t piece_size = unlimited) : piece_size_(piece_size) {}

    // `emit` sees views valid only during the call, except that a line lying
    // whole in `chunk` is a view into `chunk` itself (so it lives as long as
    // the chunk does); lines begun in an earlier chunk, and pieces, lie in the
    // splitter's own buffer. `emit` must not feed this splitter again.
    void feed(std::string_view chunk, const Emit& emit);

    // End of stream: an unterminated rest becomes the final line (or the
    // final piece of one).
    void finish(const Emit& emit);

private:
    // Hands out what is pending as a piece once it has grown too long to hold.
    void hand_on_piece(const Emit& emit);

    std::size_t piece_size_;
    // Never holds a "\n", nor a "\r" except as its last byte (held, see above).
    std::string pending_;
    // Pieces of the line in pending_ have been handed out.
    bool line_open_ = false;
};

}  // namespace orvanta::server
