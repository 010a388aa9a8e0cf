// Base64 (the standard alphabet) for the two kinds of text that carry it: the
// release key and signature files, and the bytes that pages send and get back.
// GLib's decoder skips characters it does not know, which would turn garbage
// into pixels or key bytes, so this one refuses anything outside the alphabet,
// white space included.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::config {

inline constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

enum class Base64Rule {
    // Exactly what an encoder writes: '=' padding to a multiple of four
    // characters, and the bits the last character has spare are zero. Keys and
    // signatures are read this way, so one text never stands for two byte strings
    // and no other text for the same ones.
    Canonical,
    // Padding may be left out and spare bits are ignored: scripts build this
    // text in many ways, and the bytes they meant are still clear.
    Lenient,
};

// The bytes `text` encodes, or nothing when it is not Base64 under `rule`.
// `Bytes` is any container of chars or bytes with push_back and reserve.
template <class Bytes = std::string>
std::optional<Bytes> base64_decode(std::string_view text, Base64Rule rule) {
    static constexpr auto values = [] {
        std::array<int, 256> table{};
        table.fill(-1);
        for (std::size_t i = 0; i < base64_alphabet.size(); ++i)
            table[static_cast<unsigned char>(base64_alphabet[i])] = int(i);
        return table;
    }();
    if (text.size() % 4 == 0) {
        for (int padding = 0; padding < 2 && !text.empty() && text.back() == '='; ++padding) text.remove_suffix(1);
    } else if (rule == Base64Rule::Canonical) {
        return std::nullopt;  // padding missing
    }
    // One character left over carries six bits: not even one byte.
    if (text.size() % 4 == 1) return std::nullopt;

    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int value = values[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        buffer = (buffer << 6) | std::uint32_t(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<typename Bytes::value_type>((buffer >> bits) & 0xff));
        }
    }
    if (rule == Base64Rule::Canonical && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return bytes;
}

// The canonical text of `bytes` (what the Canonical rule reads back).
// `Bytes` is any contiguous container of chars or bytes.
template <class Bytes>
std::string base64_encode(const Bytes& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i)
            group = (group << 8) | (i < count ? std::uint32_t(static_cast<unsigned char>(bytes[at + i])) : 0u);
        for (std::size_t i = 0; i < 4; ++i)
            text.push_back(i <= count ? base64_alphabet[(group >> (18 - 6 * i)) & 0x3f] : '=');
    }
    return text;
}

}  // namespace orvanta::config
