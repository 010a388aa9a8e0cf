// Data the build generates into the library (see src/config/CMakeLists.txt).
// Both the generated sources and their users include this, so a mismatch in
// type or size is a compile error rather than a silent misread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvanta::config::embedded {

inline constexpr std::size_t window_icon_bytes = 32 * 32 * 4;

// icons/32x32.png as 8-bit RGBA, rows top to bottom.
extern const std::array<std::uint8_t, window_icon_bytes> window_icon_rgba;

// Base64 of the whole keys/orvanta-release.pub file, as the updater expects it.
extern const std::string_view updater_pubkey;

}  // namespace orvanta::config::embedded
