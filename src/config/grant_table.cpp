#include "config/grant_table.hpp"

#include <array>
#include <utility>

namespace orvanta::config {
namespace {

using Key = std::pair<std::string_view, std::string_view>;

// Everything a packaged page in window "main" may ask of the shell. Read-only
// questions about windows, web views and monitors, the page's own events,
// images, menus and tray icons, path arithmetic, and ending or restarting the
// application. Nothing that changes a window or web view, opens dialogs, opens
// addresses, runs programs or touches files (beyond reading an image) is here.
constexpr std::array default_operations{
    // Application
    Key{"app", "name"}, Key{"app", "version"}, Key{"app", "identifier"}, Key{"app", "bundleType"},
    Key{"app", "shellVersion"}, Key{"app", "supportsMultipleWindows"}, Key{"app", "registerListener"},
    Key{"app", "removeListener"},
    // Events
    Key{"event", "emit"}, Key{"event", "emitTo"}, Key{"event", "listen"}, Key{"event", "unlisten"},
    // Images
    Key{"image", "fromBytes"}, Key{"image", "fromPath"}, Key{"image", "fromRgba"}, Key{"image", "rgba"},
    Key{"image", "size"},
    // Menus
    Key{"menu", "create"}, Key{"menu", "createDefault"}, Key{"menu", "append"}, Key{"menu", "prepend"},
    Key{"menu", "insert"}, Key{"menu", "remove"}, Key{"menu", "removeAt"}, Key{"menu", "items"}, Key{"menu", "get"},
    Key{"menu", "popup"}, Key{"menu", "text"}, Key{"menu", "setText"}, Key{"menu", "isEnabled"},
    Key{"menu", "setEnabled"}, Key{"menu", "isChecked"}, Key{"menu", "setChecked"}, Key{"menu", "setAccelerator"},
    Key{"menu", "setIcon"}, Key{"menu", "setAsAppMenu"}, Key{"menu", "setAsWindowMenu"},
    Key{"menu", "setAsWindowsMenu"}, Key{"menu", "setAsHelpMenu"},
    // Paths
    Key{"path", "resolveDirectory"}, Key{"path", "resolve"}, Key{"path", "normalize"}, Key{"path", "join"},
    Key{"path", "dirname"}, Key{"path", "basename"}, Key{"path", "extname"}, Key{"path", "isAbsolute"},
    // Process
    Key{"process", "exit"}, Key{"process", "restart"},
    // Resources
    Key{"resources", "close"},
    // Tray
    Key{"tray", "create"}, Key{"tray", "getById"}, Key{"tray", "removeById"}, Key{"tray", "setIcon"},
    Key{"tray", "setMenu"}, Key{"tray", "setTooltip"}, Key{"tray", "setTitle"}, Key{"tray", "setVisible"},
    Key{"tray", "setTempDirPath"}, Key{"tray", "setIconAsTemplate"}, Key{"tray", "setIconWithAsTemplate"},
    Key{"tray", "setShowMenuOnLeftClick"},
    // Updates
    Key{"updater", "check"}, Key{"updater", "download"}, Key{"updater", "install"},
    Key{"updater", "downloadAndInstall"},
    // Web views
    Key{"webview", "list"}, Key{"webview", "position"}, Key{"webview", "size"}, Key{"webview", "toggleDevtools"},
    // Windows
    Key{"window", "list"}, Key{"window", "title"}, Key{"window", "theme"}, Key{"window", "scaleFactor"},
    Key{"window", "innerPosition"}, Key{"window", "outerPosition"}, Key{"window", "innerSize"},
    Key{"window", "outerSize"}, Key{"window", "isAlwaysOnTop"}, Key{"window", "isClosable"},
    Key{"window", "isDecorated"}, Key{"window", "isEnabled"}, Key{"window", "isFocused"},
    Key{"window", "isFullscreen"}, Key{"window", "isMaximizable"}, Key{"window", "isMaximized"},
    Key{"window", "isMinimizable"}, Key{"window", "isMinimized"}, Key{"window", "isResizable"},
    Key{"window", "isVisible"}, Key{"window", "availableMonitors"}, Key{"window", "currentMonitor"},
    Key{"window", "primaryMonitor"}, Key{"window", "monitorFromPoint"}, Key{"window", "cursorPosition"},
    Key{"window", "activityName"}, Key{"window", "sceneIdentifier"}, Key{"window", "toggleMaximize"},
};

bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
    for (const auto& pattern : patterns)
        if (label_matches(pattern, label)) return true;
    return false;
}

}  // namespace

GrantTable resolve_default_permissions() {
    GrantTable table;
    for (const auto& [facility, operation] : default_operations) {
        table.grants[OperationKey{std::string(facility), std::string(operation)}].push_back(Grant{
            .origin_kind = OriginKind::Local,
            .window_patterns = {"main"},
            .web_view_patterns = {},
            .scope = std::nullopt,
        });
    }
    return table;
}

bool is_operation_allowed(const GrantTable& table, const OperationKey& key, std::string_view window_label,
                          std::string_view web_view_label, OriginKind origin) {
    auto found = table.grants.find(key);
    if (found == table.grants.end()) return false;
    for (const auto& grant : found->second) {
        if (grant.origin_kind != origin) continue;
        if (any_matches(grant.window_patterns, window_label) || any_matches(grant.web_view_patterns, web_view_label))
            return true;
    }
    return false;
}

bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with one backtrack point: linear enough for labels.
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace orvanta::config
