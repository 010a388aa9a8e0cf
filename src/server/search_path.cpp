/*
 * Splits a constant colon-separated list, filters its entries by style and appends the remaining
 * ones to the inherited PATH, if that is usable.
 */
#include "server/search_path.hpp"

#include "server/output.hpp"

#include <vector>

namespace orvanta::server {

namespace {

// The extra entries that are folders on a system of this style.
std::vector<std::string_view> extra_entries(SearchPathStyle style) {
    std::vector<std::string_view> entries;
    std::string_view rest = EXTRA_SEARCH_PATH;
    while (!rest.empty()) {
        const auto end = rest.find(':');
        const std::string_view entry = rest.substr(0, end);
        if (style == SearchPathStyle::Posix || !entry.starts_with('/')) entries.push_back(entry);
        // With no colon left, end + 1 would wrap to 0 and the last entry would repeat forever.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return entries;
}

}  // namespace

std::string compose_server_path(std::optional<std::string_view> current, SearchPathStyle style) {
    const char separator = style == SearchPathStyle::Windows ? ';' : ':';
    std::string path;
    if (current && !current->empty() && is_valid_utf8(*current)) path = *current;
    for (const std::string_view entry : extra_entries(style)) {
        // A leading separator would make an empty entry, which POSIX systems read as the current
        // directory.
        if (!path.empty()) path += separator;
        path += entry;
    }
    return path;
}

}  // namespace orvanta::server
