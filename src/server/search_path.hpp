// The PATH the server is started with. A desktop session often hands the app a
// minimal PATH, so the usual tool folders are appended for the server's own
// child processes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvanta::server {

inline constexpr std::string_view EXTRA_SEARCH_PATH = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// How a system writes its PATH. Windows separates entries with ";" (joining
// with ":" would fuse the last entry with the next one and break both), and
// its folders have drive letters: EXTRA_SEARCH_PATH's Unix folders mean
// nothing there.
enum class SearchPathStyle { Posix, Windows };

// `current` (the app's PATH, unset when absent) followed by EXTRA_SEARCH_PATH,
// joined as `style` writes a PATH; on Windows the extra entries that name Unix
// folders ("/" with no drive) are left out. The current value is kept as it
// is; an empty or non-UTF-8 one is dropped.
std::string compose_server_path(std::optional<std::string_view> current,
                                SearchPathStyle style = SearchPathStyle::Posix);

}  // namespace orvanta::server
