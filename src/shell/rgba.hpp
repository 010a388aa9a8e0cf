// The one rule for how many bytes a picture of packed 8-bit RGBA pixels holds.
// Pictures cross from pages, built-in icons and image decoders; each checks
// its pixels against this before a toolkit is handed a width, a height and a
// pointer, because a short buffer there is read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvanta::shell {

// width × height × 4, or nothing when a side is not positive. Sides are taken
// as 64-bit so that no product of two `int` sides can wrap.
constexpr std::optional<std::uint64_t> rgba_bytes(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    return std::uint64_t(width) * std::uint64_t(height) * 4;
}

// Whether `size` bytes are exactly the pixels of a width × height picture.
constexpr bool is_rgba_size(std::size_t size, std::int64_t width, std::int64_t height) {
    const auto wanted = rgba_bytes(width, height);
    return wanted && *wanted == size;
}

}  // namespace orvanta::shell
