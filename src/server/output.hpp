// Turning the bytes a server prints into log lines: splitting the pipe's stream
// into lines, decoding them as UTF-8 and trimming trailing white space.
#pragma once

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
// the line "a\r". Terminators stay in the emitted bytes; lines have no length
// limit.
class LineSplitter {
public:
    using Emit = std::function<void(std::string_view line)>;

    // `emit` sees views into the splitter's buffer, valid only during the call;
    // it must not feed this splitter again.
    void feed(std::string_view chunk, const Emit& emit);

    // End of stream: an unterminated rest becomes the final line.
    void finish(const Emit& emit);

private:
    // Never holds a "\n", nor a "\r" except as its last byte (held, see above).
    std::string pending_;
};

}  // namespace orvanta::server
