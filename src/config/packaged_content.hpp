// The pages compiled into the program, Brotli-compressed at build time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvanta::config {

struct PackagedEntry {
    std::string_view path;                     // "/splash.html"
    std::span<const std::uint8_t> compressed;  // Brotli stream
    std::string_view mime_type;                // "text/html"
};

struct PackagedContent {
    std::span<const PackagedEntry> entries;

    // Exact-path lookup; nothing when the path is not packaged.
    const PackagedEntry* find(std::string_view path) const;
};

// The table generated from frontend-stub/ at build time.
const PackagedContent& packaged_content();

// Decompresses an entry. Returns nothing when the stored stream is corrupt.
std::optional<std::string> decompress(const PackagedEntry& entry);

}  // namespace orvanta::config
