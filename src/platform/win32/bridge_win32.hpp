// The page bridge on Windows: the facilities whose operations need Win32
// (windows, monitors, menus, page tray icons). UI thread only.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "shell/shell.hpp"

namespace orvanta::shell::win32 {

// The application's windows as the bridge's Win32 operations see them. Each
// window holds one web view, which carries the window's label.
struct Win32Windows {
    std::function<HWND(const std::string& label)> find;                  // nullptr when there is none
    std::function<std::vector<std::pair<std::string, HWND>>()> all;      // in label order
    // Opens or closes the developer tools of the window's web view; false
    // when the web view cannot.
    std::function<bool(const std::string& label)> toggle_devtools;
};

// Windows and web views: read-only questions, monitors, the cursor, and
// toggling maximise and the developer tools.
void provide_window_operations(Bridge& bridge, const AppHandle& app, Win32Windows windows);
// Images, menus and tray icons that pages build.
void provide_menu_operations(Bridge& bridge, const AppHandle& app, Win32Windows windows);
// Takes every icon pages put up out of the notification area (the
// application is ending).
void remove_page_tray_icons();

// A window whose maximise toggle came while it was hidden carries this
// property (1 restored, 2 maximised) until it is shown; Windows would show
// the window to maximise it.
inline constexpr wchar_t maximize_pending_property[] = L"OrvantaMaximizePending";

}  // namespace orvanta::shell::win32
