#include "bridge/path_text.hpp"

namespace orvanta::shell {

namespace {

bool is_separator(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

char separator(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where a path's root ends and what it is. Its text is given back with
// Windows' separators, so equal roots compare equal.
struct Root {
    std::string text;    // "", "/", "C:", "C:\", "\", "\\server\share", "\\.\CON"
    std::size_t length;  // of the root in the original path
    bool absolute;       // names one place whatever the current folder and drive
    bool has_directory;  // ".." cannot go above it
    bool drive_only;     // "C:": relative to that drive's current folder
    bool share = false;  // "\\server\share": a separator goes between it and what follows
};

// The component starting at `at`, up to the next separator.
std::size_t component_end(std::string_view path, std::size_t at, PathStyle style) {
    while (at < path.size() && !is_separator(path[at], style)) ++at;
    return at;
}

std::size_t skip_separators(std::string_view path, std::size_t at, PathStyle style) {
    while (at < path.size() && is_separator(path[at], style)) ++at;
    return at;
}

Root root_of(std::string_view path, PathStyle style) {
    if (style == PathStyle::Posix) {
        if (!path.empty() && path[0] == '/') return {"/", skip_separators(path, 0, style), true, true, false};
        return {"", 0, false, false, false};
    }
    const auto sep = [&](std::size_t at) { return at < path.size() && is_separator(path[at], style); };
    if (sep(0) && sep(1)) {
        // "\\server\share\", or a device path "\\.\name\" / "\\?\name\":
        // the first two components belong to the root.
        const std::size_t first = 2;
        const std::size_t first_end = component_end(path, first, style);
        const std::size_t second = skip_separators(path, first_end, style);
        const std::size_t second_end = component_end(path, second, style);
        if (first_end > first && second_end > second) {
            std::string text = "\\\\";
            text.append(path.substr(first, first_end - first));
            text += '\\';
            text.append(path.substr(second, second_end - second));
            return {std::move(text), skip_separators(path, second_end, style), true, true, false, true};
        }
    }
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':') {
        std::string text(path.substr(0, 2));
        if (sep(2)) return {text + '\\', skip_separators(path, 2, style), true, true, false};
        return {std::move(text), 2, false, false, true};
    }
    if (sep(0)) return {"\\", skip_separators(path, 0, style), false, true, false};
    return {"", 0, false, false, false};
}

// The root, then the components with "." and ".." resolved.
struct Parsed {
    Root root;
    std::vector<std::string_view> components;
};

Parsed parse(std::string_view path, PathStyle style) {
    Parsed parsed{root_of(path, style), {}};
    for (std::size_t at = parsed.root.length; at < path.size();) {
        const std::size_t end = component_end(path, at, style);
        const std::string_view component = path.substr(at, end - at);
        at = skip_separators(path, end, style);
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (!parsed.components.empty() && parsed.components.back() != "..") {
                parsed.components.pop_back();
                continue;
            }
            if (parsed.root.has_directory) continue;  // nothing is above the root
        }
        parsed.components.push_back(component);
    }
    return parsed;
}

std::string text_of(const Parsed& parsed, PathStyle style) {
    std::string text = parsed.root.text;
    for (std::size_t i = 0; i < parsed.components.size(); ++i) {
        if (i > 0 || parsed.root.share) text += separator(style);
        text.append(parsed.components[i]);
    }
    if (text.empty()) return ".";
    return text;
}

}  // namespace

std::string normalize_path(std::string_view path, PathStyle style) { return text_of(parse(path, style), style); }

std::string join_paths(const std::vector<std::string>& parts, PathStyle style) {
    std::string joined;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += separator(style);
        joined += part;
    }
    return normalize_path(joined, style);
}

std::string resolve_paths(const std::vector<std::string>& parts, std::string_view current_folder, PathStyle style) {
    std::string combined(current_folder);
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        const Root root = root_of(part, style);
        if (root.absolute) {
            combined = part;
        } else if (root.has_directory) {
            // "\x" on Windows: from the root of the drive or share so far.
            combined = root_of(combined, style).text;
            if (!combined.empty() && combined.back() == '\\') combined.pop_back();
            combined += part;
        } else if (root.drive_only) {
            // "D:x": below the current folder if that is on drive D, else
            // below D's own current folder, which only that drive's root can
            // stand for here.
            const Root current = root_of(combined, style);
            const bool same_drive =
                current.text.size() >= 2 && current.text[1] == ':' && (current.text[0] | 0x20) == (part[0] | 0x20);
            if (!same_drive) combined = part.substr(0, 2) + '\\';
            combined += separator(style);
            combined.append(part, 2);
        } else {
            if (!combined.empty()) combined += separator(style);
            combined += part;
        }
    }
    return normalize_path(combined, style);
}

bool is_absolute_path(std::string_view path, PathStyle style) { return root_of(path, style).absolute; }

std::string path_folder(std::string_view path, PathStyle style) {
    Parsed parsed = parse(path, style);
    if (parsed.components.empty()) return text_of(parsed, style);
    parsed.components.pop_back();
    return text_of(parsed, style);
}

std::string path_file_name(std::string_view path, PathStyle style) {
    const Parsed parsed = parse(path, style);
    if (parsed.components.empty()) return parsed.root.text.empty() ? "." : "";
    return std::string(parsed.components.back());
}

}  // namespace orvanta::shell
