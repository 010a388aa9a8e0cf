#include "server/output.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace orvanta::server {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

struct Sequence {
    std::size_t length;  // bytes consumed; at least 1
    bool well_formed;
};

// The sequence starting at `at`: either one well-formed character, or the
// maximal subpart of an ill-formed one (the lead byte plus the continuation
// bytes that could still have completed it), which is at least one byte.
// The byte ranges are those of the Unicode table of well-formed UTF-8; the
// narrowed second byte after E0, ED, F0 and F4 excludes overlongs, surrogates
// and values above U+10FFFF.
Sequence next_sequence(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) return {1, true};

    std::size_t continuation_count = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation_count = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation_count = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation_count = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};  // 80..C1, F5..FF never start a character
    }

    std::size_t length = 1;
    for (std::size_t i = 0; i < continuation_count; ++i) {
        if (at + length >= bytes.size()) return {length, false};
        const auto byte = static_cast<unsigned char>(bytes[at + length]);
        if (byte < low || byte > high) return {length, false};
        ++length;
        low = 0x80;
        high = 0xBF;
    }
    return {length, true};
}

// Where the first byte of `bytes` from `at` on that is not ASCII lies (or the
// end). Eight bytes at a time: server output is mostly ASCII.
std::size_t skip_ascii(std::string_view bytes, std::size_t at) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    while (at + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + at, sizeof word);
        if (word & high_bits) break;
        at += 8;
    }
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80) ++at;
    return at;
}

// The length of the longest well-formed prefix of `bytes`.
std::size_t valid_prefix(std::string_view bytes) {
    std::size_t at = 0;
    for (;;) {
        at = skip_ascii(bytes, at);
        if (at == bytes.size()) return at;
        const Sequence sequence = next_sequence(bytes, at);
        if (!sequence.well_formed) return at;
        at += sequence.length;
    }
}

}  // namespace

std::string_view decode_utf8_lossy(std::string_view bytes, std::string& scratch) {
    std::size_t at = valid_prefix(bytes);
    if (at == bytes.size()) return bytes;
    // Each ill-formed subpart is at most as long as the three bytes of U+FFFD
    // that replace it, so this is the most the text can need.
    scratch.clear();
    scratch.reserve(bytes.size() + 2 * (bytes.size() - at));
    scratch.append(bytes.substr(0, at));
    while (at < bytes.size()) {
        const std::size_t good_until = skip_ascii(bytes, at);
        scratch.append(bytes.substr(at, good_until - at));
        at = good_until;
        if (at == bytes.size()) break;
        const Sequence sequence = next_sequence(bytes, at);
        if (sequence.well_formed) {
            scratch.append(bytes.substr(at, sequence.length));
        } else {
            scratch.append(replacement_character);
        }
        at += sequence.length;
    }
    return scratch;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string scratch;
    const std::string_view text = decode_utf8_lossy(bytes, scratch);
    if (text.data() == scratch.data()) return scratch;
    return std::string(text);
}

bool is_valid_utf8(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

std::string_view trim_trailing_white_space(std::string_view text) {
    // Encodings of the White_Space characters beyond ASCII. In valid UTF-8 a
    // suffix that starts with a lead byte is always a whole character.
    static constexpr std::string_view multi_byte[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",                  // U+0085, U+00A0, U+1680
        "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000..
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
        "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // ..U+200A
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",  // U+2028, U+2029, U+202F
        "\xE2\x81\x9F", "\xE3\x80\x80",                  // U+205F, U+3000
    };
    for (;;) {
        if (text.empty()) return text;
        const char last = text.back();
        if (is_ascii_white_space(last)) {
            text.remove_suffix(1);
            continue;
        }
        // Any other ASCII character ends the search without a look at the table.
        if (static_cast<unsigned char>(last) < 0x80) return text;
        bool stripped = false;
        for (const std::string_view space : multi_byte) {
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                stripped = true;
                break;
            }
        }
        if (!stripped) return text;
    }
}

std::string_view log_text_beyond_ascii(std::string_view bytes, std::string& scratch) {
    return trim_trailing_white_space(decode_utf8_lossy(bytes, scratch));
}

std::size_t unfinished_utf8_tail(std::string_view bytes) {
    // Only a lead byte within the last three bytes, followed by nothing but
    // continuation bytes, can begin an unfinished sequence.
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const std::size_t at = bytes.size() - back;
        const auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte >= 0x80 && byte <= 0xBF) continue;
        if (byte < 0xC2 || byte > 0xF4) return 0;
        const Sequence sequence = next_sequence(bytes, at);
        // Ill-formed only for want of more bytes: it ran into the end.
        return !sequence.well_formed && at + sequence.length == bytes.size() ? back : 0;
    }
    return 0;
}

}  // namespace orvanta::server
