/*
 * Checks lossy UTF-8 decoding, trimming, log text and line splitting against tables written by
 * hand and against a slow decoder kept here. That decoder rests on one encoder: a byte sequence
 * counts as whole, or as the start of a character, only if encoding some scalar value yields it,
 * so a mistake in the encoder would reach every comparison with the reference. The splitting tests
 * feed chunks in order, call finish last, and compare the collected lines. Where long lines arrive
 * in pieces, the pieces are joined again first, and the decoded text of the pieces is compared
 * with that of the whole line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "server/output.hpp"

namespace {

using namespace std::string_literals;

using orvanta::server::decode_utf8_lossy;
using orvanta::server::is_valid_utf8;
using orvanta::server::LineSplitter;
using orvanta::server::log_text;
using orvanta::server::trim_trailing_white_space;
using orvanta::server::unfinished_utf8_tail;

// Held as a std::string so that the tables can write R + R and R + "A"; two bare literals cannot
// be added.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// --- A slow decoder written from the definitions, to check the fast one. ---

std::string encode(char32_t c) {
    // Nothing is checked here: a surrogate or a value above 0x10FFFF would be encoded like any
    // other, so callers have to rule those out first.
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9 for example: 0xE9 >> 6 is 3, giving C3, and the low six bits 0x29 give A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC for example: the top four bits are 2, giving E2, then 0x02 gives 82 and 0x2C
        // gives AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // U+1F600 for example: nothing is left above bit 18, so the lead is F0, and the groups
        // 0x1F, 0x18 and 0 give 9F 98 80.
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// char32_t is unsigned, so zero needs no lower check. The gap from D800 to DFFF is the surrogates,
// which UTF-8 may not encode.
bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Whether `bytes` is exactly the encoding of one scalar value: gather its
// payload bits, then require that encoding that value gives the same bytes.
bool is_whole_encoding(std::string_view bytes) {
    // Must come before the mask lookup: for an empty view, size() - 1 would wrap round and index
    // far outside the four masks.
    if (bytes.empty() || bytes.size() > 4) return false;
    static constexpr unsigned lead_payload[] = {0x7F, 0x1F, 0x0F, 0x07};
    // The mask drops the marker bits without checking them. A wrong marker shows up below, because
    // encoding the value again writes the right one. The cast keeps bytes from 0x80 up from being
    // sign-extended where char is signed.
    char32_t c = static_cast<unsigned char>(bytes[0]) & lead_payload[bytes.size() - 1];
    for (std::size_t i = 1; i < bytes.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    // Comparing the bytes also rejects overlong forms: C0 AF gathers to 0x2F, whose encoding is
    // the single byte 2F. ED A0 80 gathers to 0xD800 and is stopped by the scalar check, before
    // encode is asked about it.
    return is_scalar_value(c) && encode(c) == bytes;
}

// Whether `bytes` (1 to 3 of them) begins the encoding of some scalar value
// without completing it: found by encoding every scalar value once.
bool is_proper_prefix(std::string_view bytes) {
    // Built on the first call and kept, since it walks the whole code space. The first index is
    // the prefix length and the second is the prefix bytes read as one big-endian number; three
    // bytes need 2^24 flags. The set for length 0 is empty, so an empty view must not be passed.
    static const std::vector<std::vector<bool>> prefixes = [] {
        std::vector<std::vector<bool>> sets = {
            {}, std::vector<bool>(1u << 8), std::vector<bool>(1u << 16), std::vector<bool>(1u << 24)};
        for (char32_t c = 0; c <= 0x10FFFF; ++c) {
            if (!is_scalar_value(c)) continue;
            const std::string e = encode(c);
            std::uint32_t key = 0;
            // Stopping short of e.size() keeps whole characters out. E2 82 AC marks E2 under
            // length 1 and E282 under length 2, and a one-byte character marks nothing.
            for (std::size_t length = 1; length < e.size(); ++length) {
                key = (key << 8) | static_cast<unsigned char>(e[length - 1]);
                sets[length][key] = true;
            }
        }
        return sets;
    }();
    // The key has to be packed in the same byte order as when the table was filled, again through
    // unsigned char so that no sign bits spill into the index.
    std::uint32_t key = 0;
    for (const char b : bytes) key = (key << 8) | static_cast<unsigned char>(b);
    return prefixes[bytes.size()][key];
}

// Length of the whole character at `at`, or 0.
std::size_t whole_length_at(std::string_view bytes, std::size_t at) {
    // The bound on at + length keeps a character cut off by the end of the input from being taken
    // as whole. Since a match is at least one byte long, 0 is free to mean that none starts here.
    for (std::size_t length = 1; length <= 4 && at + length <= bytes.size(); ++length) {
        if (is_whole_encoding(bytes.substr(at, length))) return length;
    }
    return 0;
}

std::string reference_decode(std::string_view bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        if (const std::size_t whole = whole_length_at(bytes, at)) {
            out += bytes.substr(at, whole);
            at += whole;
            continue;
        }
        // The maximal subpart: the longest start of a well-formed sequence, at least one byte.
        std::size_t part = 0;
        while (part < 3 && at + part < bytes.size() && is_proper_prefix(bytes.substr(at, part + 1))) ++part;
        // Growing the part byte by byte finds the longest one, because every start of a prefix is
        // itself a prefix. E2 82 41 has a part of two bytes, so it gives one R and then "A". F0 80
        // 80 has a part of one, since no character begins F0 80, and the two 80 bytes follow
        // singly: three R in all.
        out += R;
        // A byte that can start nothing, such as FF, leaves part at 0; without the minimum of one
        // the loop would never move on.
        at += std::max<std::size_t>(part, 1);
    }
    return out;
}

bool reference_is_valid(std::string_view bytes) {
    // Empty input never enters the loop and so counts as valid.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t whole = whole_length_at(bytes, at);
        if (whole == 0) return false;
        at += whole;
    }
    return true;
}

void expect_matches_reference(const std::string& input) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the callers' loops
    // go on to their next input.
    const std::string decoded = decode_utf8_lossy(input);
    ASSERT_EQ(decoded, reference_decode(input)) << testing::PrintToString(input);
    ASSERT_EQ(is_valid_utf8(input), reference_is_valid(input)) << testing::PrintToString(input);
}

// The texts are std::string rather than const char* so that a case can hold a NUL, provided it is
// built with an explicit length as "NUL kept" is.
struct DecodeCase {
    const char* name;
    std::string input;
    std::string expected;
};

// The longest case reads: 61 is "a"; F1 80 80, E1 80 and C2 are each cut short and give one R
// apiece; 62 is "b"; the lone 80 gives R; 63 is "c"; 80 and BF give one R each; 64 is "d".
TEST(Utf8DecodeTest, ReplacesEachMaximalSubpart) {
    const std::vector<DecodeCase> cases = {
        {"empty", "", ""},
        {"ascii", "plain text", "plain text"},
        {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"last scalar value", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"edges around surrogates", "\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"overlong four-byte", "\xF0\x80\x80", R + R + R},
        {"overlong four-byte, full", "\xF0\x8F\xBF\xBF", R + R + R + R},
        {"overlong three-byte", "\xE0\x9F\x80", R + R + R},
        {"overlong C0", "\xC0\xAF", R + R},
        {"overlong C1", "\xC1\xBF", R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"F5 lead", "\xF5\x80\x80\x80", R + R + R + R},
        {"FF", "\xFF", R},
        {"lone continuation bytes", "\x80\xBF", R + R},
        {"truncated three-byte", "\xE2\x82", R},
        {"truncated then ASCII", "\xE2\x82\x41", R + "A"},
        {"truncated four-byte then ASCII", "\xF0\x9F\x98\x41", R + "A"},
        {"truncated at end", "abc\xF0\x9F\x98", "abc" + R},
        {"truncated before a whole one", "\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        {"lead before a lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
        {"Unicode's own example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.name;
        // Decoding yields only well-formed text, so output equal to the input means that the input
        // was valid, and the cases need no separate flag.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
        // The reference is held to the same hand-written answers, which is what gives weight to
        // the later tests that have nothing else to compare with.
        EXPECT_EQ(reference_decode(c.input), c.expected) << c.name << " (reference)";
    }
}

TEST(Utf8DecodeTest, MatchesReferenceOnAllShortInputs) {
    for (int a = 0; a < 256; ++a) {
        expect_matches_reference(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) {
            // The braces make a string of these two characters; in parentheses the pair would be
            // read as a count and a fill character.
            expect_matches_reference({static_cast<char>(a), static_cast<char>(b)});
        }
    }
    // Longer inputs from the bytes where the rules change.
    const std::string edges =
        "\x00\x41\x7F\x80\x8F\x90\x9F\xA0\xBF\xC0\xC1\xC2\xDF\xE0\xE1\xED\xEE\xEF\xF0\xF1\xF4\xF5\xFF"s;
    // The 23 edge bytes give 12167 triples and 279841 quadruples. They include both sides of the
    // second-byte limits: after E0 it starts at A0, after ED it ends at 9F, after F0 it starts at
    // 90 and after F4 it ends at 8F. The s suffix matters, because without it the leading NUL
    // would leave the string empty.
    for (const char a : edges)
        for (const char b : edges)
            for (const char c : edges) {
                expect_matches_reference({a, b, c});
                for (const char d : edges) expect_matches_reference({a, b, c, d});
            }
}

TEST(Utf8DecodeTest, RandomBytesDecodeToValidTextThatDecodesToItself) {
    // The fixed seed repeats the same engine output on each run, so a failure can be reproduced.
    std::mt19937 random(20240611);
    const std::string edges = "\x80\xBF\xC2\xE0\xE2\xED\xF0\xF4\xF5\xFF";
    for (int round = 0; round < 5000; ++round) {
        std::string input(std::uniform_int_distribution<int>(0, 40)(random), '\0');
        for (char& byte : input) {
            const auto pick = random();
            // The lowest bit chooses the source: an edge byte picked by the remaining bits, or
            // else bits 8 to 15 taken as an arbitrary byte. Purely uniform bytes would seldom form
            // long, almost valid sequences.
            byte = (pick & 1) ? edges[(pick >> 1) % edges.size()] : static_cast<char>(pick >> 8);
        }
        const std::string decoded = decode_utf8_lossy(input);
        ASSERT_EQ(decoded, reference_decode(input)) << testing::PrintToString(input);
        // Asked of the reference as well, so that a decoder and a validator sharing the same
        // mistake cannot vouch for each other.
        ASSERT_TRUE(reference_is_valid(decoded)) << testing::PrintToString(input);
        ASSERT_TRUE(is_valid_utf8(decoded)) << testing::PrintToString(input);
        ASSERT_EQ(decode_utf8_lossy(decoded), decoded) << testing::PrintToString(input);
    }
}

TEST(Utf8DecodeTest, ValidTextIsUnchanged) {
    std::mt19937 random(7);
    // The range is shortened by the 0x800 surrogates, which are then stepped over: 0xD7FF stays,
    // 0xD800 becomes 0xE000 and the largest draw, 0x10F7FF, becomes 0x10FFFF. Each scalar value is
    // equally likely and none is out of range.
    std::uniform_int_distribution<std::uint32_t> scalar(0, 0x10FFFF - 0x800);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (int i = 0; i < 12; ++i) {
            char32_t c = scalar(random);
            if (c >= 0xD800) c += 0x800;  // skip the surrogates
            text += encode(c);
        }
        ASSERT_TRUE(is_valid_utf8(text)) << testing::PrintToString(text);
        ASSERT_EQ(decode_utf8_lossy(text), text) << testing::PrintToString(text);
    }
}

TEST(TrimTrailingWhiteSpaceTest, RemovesOnlyTrailingWhiteSpace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"abc", "abc"},
        {"  x \r\n", "  x"},
        {" \t\n\v\f\r", ""},
        {"x\u0085", "x"},
        {"x\u00A0", "x"},
        {"x\u1680\u2000\u2005\u200A", "x"},
        {"x\u2028\u2029\u202F\u205F\u3000", "x"},
        {"a b\u00A0 \u3000\t", "a b"},
        {"\u3000x", "\u3000x"},
        {"x\u2000y", "x\u2000y"},
        // Look-alikes without the White_Space property stay.
        {"x\u200B", "x\u200B"},
        {"x\u180E", "x\u180E"},
        {"x\u2060", "x\u2060"},
        {"x\uFEFF", "x\uFEFF"},
        {"x\u00A1", "x\u00A1"},
        {"x\u200B ", "x\u200B"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(trim_trailing_white_space(input), expected) << testing::PrintToString(input);
    }
}

TEST(LogTextTest, IsTheDecodedTextWithoutTrailingWhiteSpaceWhereverTheFirstNonAsciiByteLies) {
    // The ASCII check goes eight bytes at a time with the last eight
    // overlapping: a byte beyond ASCII at each place of lines around eight
    // and sixteen bytes long must be seen.
    std::vector<std::string> lines = {"",        "x",      " \t\r\n",   "line 000001\n", "  x \r\n",
                                      "x\u00A0", "\u3000", "x\u3000\n", "bad \xFF\n",    "cut \xE2\x80"};
    for (std::size_t size : {7, 8, 9, 15, 16, 17}) {
        for (std::size_t at = 0; at < size; ++at) {
            std::string line(size, 'a');
            line[at] = '\x85';  // alone: ill-formed
            lines.push_back(line);
            // The same place as a plain space keeps the line all ASCII; it is trimmed only when it
            // is the last byte.
            line[at] = ' ';
            lines.push_back(line);
        }
    }
    // One scratch goes through the whole loop, so text left over from an earlier line would show
    // up as a mismatch. The expected value has its own buffer and is copied into a string before
    // log_text runs.
    std::string scratch, expected_scratch;
    for (const std::string& line : lines) {
        const std::string expected(trim_trailing_white_space(decode_utf8_lossy(line, expected_scratch)));
        EXPECT_EQ(log_text(line, scratch), expected) << testing::PrintToString(line);
    }
}

// --- Line splitting ---

struct Split {
    std::vector<std::string> while_reading;  // emitted by feed
    std::vector<std::string> at_end;         // emitted by finish
};

// Feeds the chunks taking whole lines in runs, as the reader does: a run lies
// in its chunk and ends in "\n", and cut there it gives the same lines as
// feed(chunk, emit) would one by one.
Split split(const std::vector<std::string>& chunks) {
    LineSplitter splitter;
    Split result;
    // Copied at once, since the result outlives both the splitter and the views it hands out.
    const auto emit = [&](std::string_view line, bool) { result.while_reading.emplace_back(line); };
    for (const auto& chunk : chunks) {
        const auto emit_run = [&](std::string_view run) {
            EXPECT_TRUE(run.ends_with('\n')) << run;
            EXPECT_TRUE(run.data() >= chunk.data() && run.data() + run.size() <= chunk.data() + chunk.size())
                << "a run that is not in its chunk: " << run;
            // Cutting the run into single lines puts them in the same list, in order, as the lines
            // emitted directly, so one expectation covers both routes.
            LineSplitter::for_each_line_of_run(run, emit);
        };
        splitter.feed(chunk, emit_run, emit);
    }
    splitter.finish([&](std::string_view line, bool) { result.at_end.emplace_back(line); });
    // The first finish has to leave the splitter empty; an unterminated rest handed out twice
    // would be reported here.
    splitter.finish([&](std::string_view line, bool) { ADD_FAILURE() << "second finish emitted " << line; });
    return result;
}

// For checks where only the lines and their order matter, not whether feed or finish emitted them.
std::vector<std::string> all_lines(const std::vector<std::string>& chunks) {
    Split s = split(chunks);
    s.while_reading.insert(s.while_reading.end(), s.at_end.begin(), s.at_end.end());
    return s.while_reading;
}

struct SplitCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> while_reading;
    std::vector<std::string> at_end;
};

// A "\r" at the end of a read is held back, because the next read may start with "\n": "a\r" then
// "\nb" gives "a\r\n", while "a\r" then "b\n" gives two lines. Inside one read a later "\n" takes
// the "\r" into its line, so "a\rb\n" is a single line. If nothing follows, finish hands the held
// line out.
TEST(LineSplitterTest, SplitsAtLineFeedAndAtCarriageReturnWithoutOne) {
    const std::vector<SplitCase> cases = {
        {"nothing", {}, {}, {}},
        {"empty chunks", {"", ""}, {}, {}},
        {"CRLF in one chunk is one line", {"a\r\n"}, {"a\r\n"}, {}},
        {"lone CR splits", {"a\rb"}, {"a\r"}, {"b"}},
        {"CR and LF read apart are one line end", {"a\r", "\nb"}, {"a\r\n"}, {"b"}},
        {"CR read last waits for the next read", {"a\r", "b\n"}, {"a\r", "b\n"}, {}},
        {"CR read last at the end of the stream", {"a\r"}, {}, {"a\r"}},
        {"CR stays inside when an LF is available", {"a\rb\nc"}, {"a\rb\n"}, {"c"}},
        {"CR after the last LF splits", {"a\nb\rc"}, {"a\n", "b\r"}, {"c"}},
        {"CRLF completed by a later chunk", {"a", "b\r\n"}, {"ab\r\n"}, {}},
        {"empty LF lines", {"\n\n"}, {"\n", "\n"}, {}},
        {"empty CR lines", {"\r\r"}, {"\r"}, {"\r"}},
        {"empty CR lines read apart", {"\r", "\r", "x"}, {"\r", "\r"}, {"x"}},
        {"line across chunks", {"ab", "c\nd", "e\n"}, {"abc\n", "de\n"}, {}},
        {"unterminated rest", {"tail"}, {}, {"tail"}},
        {"NUL kept", {std::string("a\0b\n\0", 5)}, {std::string("a\0b\n", 4)}, {std::string(1, '\0')}},
    };
    for (const auto& c : cases) {
        const Split result = split(c.chunks);
        EXPECT_EQ(result.while_reading, c.while_reading) << c.name;
        EXPECT_EQ(result.at_end, c.at_end) << c.name;
    }
}

// The same lines whether the text comes in one read, in three reads cut at
// every pair of positions, or a byte at a time.
void expect_same_lines_wherever_reads_fall(const std::string& text, const std::vector<std::string>& expected) {
    // Only texts without a lone "\r" ahead of a later "\n" qualify: "a\rb\n" is one line in a
    // single read but two when cut after the "\r".
    ASSERT_EQ(all_lines({text}), expected);
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        // Starting at the first cut, and running both cuts to the ends, also covers empty first,
        // middle and last reads.
        for (std::size_t second_cut = cut; second_cut <= text.size(); ++second_cut) {
            EXPECT_EQ(all_lines({text.substr(0, cut), text.substr(cut, second_cut - cut), text.substr(second_cut)}),
                      expected)
                << "cuts at " << cut << " and " << second_cut;
        }
    }
    std::vector<std::string> bytes;
    for (const char byte : text) bytes.emplace_back(1, byte);
    EXPECT_EQ(all_lines(bytes), expected);
}

TEST(LineSplitterTest, ChunkBoundariesDoNotChangeLines) {
    // The two bytes CE B4 are one character, so some cuts fall inside it and its line must still
    // come out unchanged.
    const std::string text = "alpha\n\nbeta gamma\n\xCE\xB4\nend";
    const std::vector<std::string> expected = {"alpha\n", "\n", "beta gamma\n", "\xCE\xB4\n", "end"};
    expect_same_lines_wherever_reads_fall(text, expected);
}

TEST(LineSplitterTest, VeryLongLineStaysOneLine) {
    constexpr std::size_t length = 10 * 1024 * 1024;
    constexpr std::size_t chunk = 64 * 1024;
    for (const bool terminated : {true, false}) {
        LineSplitter splitter;
        std::vector<std::string> lines;
        const auto emit = [&](std::string_view line, bool) { lines.emplace_back(line); };
        const std::string piece(chunk, 'x');
        // 10 MiB is exactly 160 chunks of 64 KiB, so the loop feeds precisely the length compared
        // below.
        for (std::size_t fed = 0; fed < length; fed += chunk) splitter.feed(piece, emit);
        if (terminated) splitter.feed("\n", emit);
        // Without a line end nothing may come out before finish. The callback ignores its second
        // argument, so a line handed over in pieces would also be counted as too many.
        EXPECT_EQ(lines.size(), terminated ? 1u : 0u);
        splitter.finish(emit);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], std::string(length, 'x') + (terminated ? "\n" : ""));
    }
}

TEST(LineSplitterTest, CarriageReturnLineFeedIsOneLineEndWhereverTheReadsFall) {
    // As a server on Windows prints: every line ends in "\r\n".
    const std::string text = "one\r\ntwo\r\n\r\nthree\nfour\r\n\r\nlast\r";
    const std::vector<std::string> expected = {"one\r\n", "two\r\n", "\r\n", "three\n", "four\r\n", "\r\n", "last\r"};
    expect_same_lines_wherever_reads_fall(text, expected);
}

TEST(LineSplitterTest, ManyCarriageReturnLineFeedLinesInPipeSizedReadsGiveNoEmptyLine) {
    std::string text;
    // Lines grow from 8 to 13 bytes, so the ends of the reads drift through them instead of
    // falling at the same place each time.
    for (int i = 0; i < 300000; ++i) text += "line " + std::to_string(i) + "\r\n";
    for (const std::size_t read_size : {std::size_t{4096}, std::size_t{65536}, std::size_t{65537}}) {
        LineSplitter splitter;
        std::size_t lines = 0;
        std::size_t bad = 0;
        const auto emit = [&](std::string_view line, bool continues) {
            ++lines;
            // lines has already been counted up, so the number expected is lines - 1. A stray
            // empty line would fail here and also shift the number expected of the lines after it.
            if (continues || !line.ends_with("line " + std::to_string(lines - 1) + "\r\n")) ++bad;
        };
        // Each read is a temporary that is gone once feed returns, so this works only if the
        // splitter keeps its own copy of an unfinished line.
        for (std::size_t at = 0; at < text.size(); at += read_size) splitter.feed(text.substr(at, read_size), emit);
        splitter.finish(emit);
        EXPECT_EQ(lines, 300000u) << read_size;
        EXPECT_EQ(bad, 0u) << read_size;
    }
}

// What matters is whether a continuation exists, not whether the lead byte looks incomplete: E0 A0
// counts 2, but E0 80 counts 0, since no character begins that way. ED A0 and F4 90 are 0 for the
// same reason.
TEST(UnfinishedUtf8TailTest, CountsOnlyBytesThatMoreBytesCouldComplete) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},          {"abc", 0},           {"a\xC3", 1},        {"\xC3\xA9", 0},
        {"a\xE2\x82", 2}, {"\xE2\x82\xAC", 0},  {"\xF0\x9F\x98", 3}, {"\xF0\x9F\x98\x80", 0},
        {"\xF0\x9F", 2},  {"\xE0\x80", 0},      {"\xED\xA0", 0},     {"\xF4\x90", 0},
        {"\xFF", 0},      {"\xC0", 0},          {"\xF5", 0},         {"\x80\x80\x80", 0},
        {"\xE2\x41", 0},  {"x\xF0\x90\x80", 3}, {"\xE0\xA0", 2},     {"\xF4\x8F\xBF", 3},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(unfinished_utf8_tail(bytes), expected) << testing::PrintToString(bytes);
    }
}

TEST(UnfinishedUtf8TailTest, CuttingThereNeverChangesTheDecodedText) {
    // Every head and tail of up to four bytes from where the rules change:
    // decoding the head up to the cut, then the rest, gives the whole's text.
    const std::string edges = "\x41\x80\x90\x9F\xA0\xBF\xC2\xE0\xED\xF0\xF4\xFF"s;
    std::vector<std::string> pieces = {""};
    for (int length = 1; length <= 4; ++length) {
        // Taken before the inner loop, which appends to the same vector and would otherwise chase
        // its own growth. Indexing also stays valid when the vector reallocates.
        const std::size_t shorter = pieces.size();
        for (std::size_t i = 0; i < shorter; ++i) {
            // Shorter pieces were extended in an earlier round; extending them again would add
            // duplicates. The 12 edge bytes end up as 22621 pieces, counting the empty one.
            if (pieces[i].size() != static_cast<std::size_t>(length - 1)) continue;
            for (const char byte : edges) pieces.push_back(pieces[i] + byte);
        }
    }
    for (const auto& head : pieces) {
        const std::size_t cut = head.size() - unfinished_utf8_tail(head);
        for (const auto& tail : pieces) {
            // Keeps the number of decodes within reason: a head of four bytes meets only tails of
            // at most one.
            if (tail.size() > 2 || head.size() + tail.size() > 5) continue;
            const std::string whole = head + tail;
            // The held-back bytes go with the tail. For the head 41 E0 A0 the cut is 1, so "A" is
            // decoded alone and E0 A0 together with whatever follows.
            ASSERT_EQ(decode_utf8_lossy(head.substr(0, cut)) + decode_utf8_lossy(whole.substr(cut)),
                      decode_utf8_lossy(whole))
                << testing::PrintToString(head) << " + " << testing::PrintToString(tail);
        }
    }
}

// The lines `chunks` give with pieces of about `piece_size`, put back together,
// and what was seen of the pieces.
struct Pieced {
    // Lines and counts are pushed together, so equal indexes belong to the same line.
    std::vector<std::string> lines;
    std::vector<std::size_t> piece_counts;  // per line
    std::size_t longest_piece = 0;
    bool pieces_decode_alone = true;  // decoding piece by piece gives the line's text
};

Pieced split_in_pieces(const std::vector<std::string>& chunks, std::size_t piece_size) {
    LineSplitter splitter(piece_size);
    Pieced result;
    std::string line;
    std::string decoded;
    std::size_t pieces = 0;
    const auto emit = [&](std::string_view bytes, bool continues) {
        line += bytes;
        // Each piece is decoded by itself: a cut inside a character would leave replacement
        // characters that the whole line does not have.
        decoded += decode_utf8_lossy(bytes);
        ++pieces;
        result.longest_piece = std::max(result.longest_piece, bytes.size());
        // continues says that more of the same line follows, so the line is closed only by a call
        // where it is false.
        if (continues) return;
        if (decoded != decode_utf8_lossy(line)) result.pieces_decode_alone = false;
        result.lines.push_back(std::move(line));
        result.piece_counts.push_back(pieces);
        // A string that was moved from holds an unspecified value, so it is cleared before the
        // next line is gathered.
        line.clear();
        decoded.clear();
        pieces = 0;
    };
    for (const auto& chunk : chunks) splitter.feed(chunk, emit);
    splitter.finish(emit);
    // The counter returns to 0 only on a closing call, so anything else means that the last piece
    // still promised more.
    EXPECT_EQ(pieces, 0u) << "a line was left open";
    return result;
}

std::vector<std::string> in_chunks(const std::string& text, std::size_t size) {
    std::vector<std::string> chunks;
    // substr shortens the last chunk to what is left. size must not be 0, or the loop would not
    // advance.
    for (std::size_t at = 0; at < text.size(); at += size) chunks.push_back(text.substr(at, size));
    return chunks;
}

TEST(LineSplitterTest, LongLinesComeInPiecesThatSplitNoCharacter) {
    std::mt19937 random(12);
    const std::string alphabet[] = {"a",
                                    " ",
                                    "\xC3\xA9",
                                    "\xE2\x82\xAC",
                                    "\xF0\x9F\x98\x80",
                                    "\xE3\x80\x80",
                                    "\xFF",
                                    "\xE2\x82",
                                    "\xF0\x9F\x98",
                                    "\xED\xA0\x80",
                                    "\xC0"};
    const auto random_text = [&](std::size_t length) {
        std::string text;
        while (text.size() < length) text += alphabet[random() % std::size(alphabet)];
        // The text can run up to three bytes past length, as the longest entry has four. No entry
        // holds "\r" or "\n", so the only line ends are those added below.
        return text;
    };
    constexpr std::size_t piece = 1000;
    // A lone "\r" ends a line only when no "\n" comes with it, so its line
    // comes last but one, before a rest with neither.
    const std::vector<std::string> lines = {
        random_text(10) + "\n", random_text(999) + "\n",  random_text(5000) + "\n", random_text(20000) + "\r\n", "\n",
        random_text(40) + "\n", random_text(3000) + "\r", random_text(2500),
    };
    std::string text;
    for (const auto& line : lines) text += line;
    for (const std::size_t read_size :
         {std::size_t{1}, std::size_t{7}, std::size_t{999}, std::size_t{1000}, std::size_t{4096}, text.size()}) {
        const Pieced result = split_in_pieces(in_chunks(text, read_size), piece);
        // Compared as a plain truth value, so a failure prints the read size rather than tens of
        // thousands of bytes.
        ASSERT_TRUE(result.lines == lines) << read_size;
        EXPECT_TRUE(result.pieces_decode_alone) << read_size;
        // The allowance grows with the read: for reads of 7 bytes a piece may reach 1011 bytes,
        // not just 1000.
        EXPECT_LE(result.longest_piece, piece + read_size + 4) << read_size;
        // A line that fits is handed on whole.
        EXPECT_EQ(result.piece_counts[0], 1u) << read_size;
        EXPECT_EQ(result.piece_counts[5], 1u) << read_size;
        // Larger reads are left out because pieces may then be longer: at 4096 bytes a read, the
        // line of some 20000 bytes could arrive in as few as four.
        if (read_size < 1000) {
            EXPECT_GT(result.piece_counts[3], 10u) << read_size;
        }
    }
}

TEST(LineSplitterTest, LongLineEndingAtAPieceBoundaryIsClosedAtTheEnd) {
    for (const std::string end : {"", "\n", "\r"}) {
        // The first read is over the limit and goes out as a piece that promises more, so
        // something must still close the line. With an empty end that is an empty piece from
        // finish; a "\r" is likewise held until finish.
        const Pieced result = split_in_pieces({std::string(4096, 'x'), end}, 1024);
        ASSERT_EQ(result.lines, std::vector<std::string>{std::string(4096, 'x') + end}) << end.size();
        EXPECT_EQ(result.piece_counts[0], 2u) << end.size();  // the whole first read, then the end alone
    }
}

}  // namespace
