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

// Where pages find the packaged content: orvanta://localhost/<path>. The
// scheme's second host, "ipc", is where pages call the native side; it
// serves no content.
inline constexpr const char* packaged_scheme = "orvanta";
inline constexpr const char* packaged_host = "localhost";
inline constexpr const char* bridge_host = "ipc";

// "orvanta://localhost": the origin of the packaged pages.
const std::string& packaged_origin();

// "splash.html" -> "orvanta://localhost/splash.html"
std::string packaged_page_uri(const std::string& relative_path);

// The table generated from frontend-stub/ at build time.
const PackagedContent& packaged_content();

// Decompresses an entry. Returns nothing when the stored stream is corrupt.
std::optional<std::string> decompress(const PackagedEntry& entry);

}  // namespace orvanta::config
