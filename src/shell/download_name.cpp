#include "shell/download_name.hpp"

#include <cstdint>
#include <optional>

namespace orvanta::shell {

namespace {

// An extension longer than this is not worth keeping when a name is cut.
constexpr std::size_t longest_kept_extension = 32;

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes it took
};

// The code point at the start of `text`, or nothing for an invalid sequence
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<CodePoint> decode(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return CodePoint{lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) length = 2, value = lead & 0x1F, smallest = 0x80;
    else if ((lead & 0xF0) == 0xE0) length = 3, value = lead & 0x0F, smallest = 0x800;
    else if ((lead & 0xF8) == 0xF0) length = 4, value = lead & 0x07, smallest = 0x10000;
    else return std::nullopt;
    if (text.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return CodePoint{value, length};
}

struct Range {
    char32_t first, last;
};

// Characters that show as nothing, or as blank space that is not a plain
// space, or that break the name over lines or reorder how it is displayed
// ("invoice\u202Etxt.exe" shows as "invoiceexe.txt"): any of them can make
// one name look like another. Controls (C0, DEL, C1), Unicode's
// Default_Ignorable_Code_Point set (Unicode 15: joiners, direction marks and
// isolates, variation selectors, fillers, tags, ...), the line and paragraph
// separators, and the spaces that are not U+0020.
constexpr Range hidden_in_names[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},
    {0x115F, 0x1160}, {0x1680, 0x1680}, {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F}, {0x2800, 0x2800}, {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

bool is_hidden_in_a_name(char32_t c) {
    for (const Range& range : hidden_in_names)
        if (c >= range.first && c <= range.last) return true;
    return false;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The longest prefix of `text` of at most `bytes` bytes that ends between code points.
std::string_view cut(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
    // The last path component, whichever separator the page used.
    std::size_t start = 0;
    for (std::size_t i = 0; i < suggested.size(); ++i)
        if (is_separator(suggested[i])) start = i + 1;
    suggested.remove_prefix(start);

    std::string name;
    while (!suggested.empty()) {
        const auto point = decode(suggested);
        const std::size_t length = point ? point->length : 1;
        if (point && !is_hidden_in_a_name(point->value)) name.append(suggested.substr(0, length));
        suggested.remove_prefix(length);
    }

    // Leading dots hide the file (and "." or ".." would name a folder);
    // surrounding blanks are invisible in a dialog.
    const auto first = name.find_first_not_of(". \t");
    name.erase(0, first == std::string::npos ? name.size() : first);
    const auto last = name.find_last_not_of(" \t");
    name.erase(last == std::string::npos ? 0 : last + 1);
    if (name.empty()) return std::string(fallback_download_name);

    if (name.size() > longest_download_name) {
        const auto dot = name.rfind('.');
        const std::string extension =
            dot != std::string::npos && name.size() - dot <= longest_kept_extension ? name.substr(dot) : "";
        name = std::string(cut(name, longest_download_name - extension.size())) + extension;
    }
    return name;
}

}  // namespace orvanta::shell
