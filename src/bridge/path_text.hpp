// The page interface's path arithmetic, on the UTF-8 text pages send, without
// converting it to the system's form and back: a path keeps every character
// it came with, and each operation takes time in proportion to its length
// (a page may send paths of any length and number of parts). Windows' own
// forms count there: drive letters, "\\server\share\" and device paths
// ("\\.\CON", "\\?\C:\").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/log_file.hpp"

namespace orvanta::shell {

using server::native_path_style;
using server::PathStyle;

// "." and ".." resolved lexically, repeated separators made one and no
// trailing one (except at the root); "." for a path that comes to nothing.
// Windows paths come out with "\" as the separator.
std::string normalize_path(std::string_view path, PathStyle style);
// The parts joined with separators and normalised; a later absolute part does
// not start over. Empty parts are left out.
std::string join_paths(const std::vector<std::string>& parts, PathStyle style);
// The parts combined left to right, each absolute one starting over (on
// Windows "\x" keeps the drive or share before it), against `current_folder`,
// and normalised.
std::string resolve_paths(const std::vector<std::string>& parts, std::string_view current_folder, PathStyle style);
// Whether the path names the same place whatever the current folder and
// drive: "/x"; on Windows "C:\x", "\\server\share\x" and device paths.
bool is_absolute_path(std::string_view path, PathStyle style);
// The normalised path's folder part: its root alone when that is all there
// is, "." when it has none.
std::string path_folder(std::string_view path, PathStyle style);
// The normalised path's last part; "" for a root.
std::string path_file_name(std::string_view path, PathStyle style);

}  // namespace orvanta::shell
