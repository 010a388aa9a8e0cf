// The file name offered in the save dialog of a download a page started.
#pragma once

#include <string>
#include <string_view>

namespace orvanta::shell {

// What the save dialog offers when nothing usable is left of a page's suggestion.
inline constexpr std::string_view fallback_download_name = "download";

// A page chooses the suggested name (Content-Disposition, <a download>), so it
// is only a hint: the result is a plain name in the chosen folder (no folders,
// no "..", no separators), visible (no leading dot), printable (no control or
// direction-changing characters that could disguise its extension), valid
// UTF-8, and no longer than a file name may be.
std::string safe_download_name(std::string_view suggested);

}  // namespace orvanta::shell
