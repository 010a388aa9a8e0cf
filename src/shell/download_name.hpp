// The file name offered in the save dialog of a download a page started.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvanta::shell {

// What the save dialog offers when nothing usable is left of a page's suggestion.
inline constexpr std::string_view fallback_download_name = "download";

// The longest name offered, in bytes: the longest most file systems take
// (255, NAME_MAX on Linux) less room for the suffix a web view adds to the
// file while it is written (WebKitGTK's ".wkdownload", WebView2's
// ".crdownload"), so that a name offered can always be downloaded.
inline constexpr std::size_t longest_download_name = 255 - 16;

// A page chooses the suggested name (Content-Disposition, <a download>), so it
// is only a hint: the result is a plain name in the chosen folder (no folders,
// no "..", no separators), visible (no leading dot), printable (no control or
// direction-changing characters that could disguise its extension; no
// invisible or blank characters but the plain space, which could make it
// look like another name), valid UTF-8, and at most longest_download_name
// bytes.
std::string safe_download_name(std::string_view suggested);

}  // namespace orvanta::shell
