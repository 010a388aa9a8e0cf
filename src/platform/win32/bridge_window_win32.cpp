// Windows and web views as pages may see them, through Win32: read-only
// questions about their state and geometry, the monitors, the cursor, and the
// two toggles a page may use (maximise, developer tools).
//
// Units: the program is DPI aware (its manifest says so), so Win32 answers in
// physical pixels, the unit pages get on every platform.
#include <windows.h>

#include <shellscalingapi.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "platform/win32/bridge_win32.hpp"
#include "platform/win32/text.hpp"

namespace orvanta::shell::win32 {
namespace {

using ::orvanta::platform::win32::utf8;

using Found = boost::system::result<std::pair<std::string, HWND>, BridgeError>;

template <class Fn>
OperationHandler answer(Fn fn) {
    return [fn](const Call& call, Reply reply) { reply(fn(call)); };
}

// The window a call is about: the one named by "label", else the caller's own.
Found target(const Call& call, const Win32Windows& windows, const std::string& fallback,
             const char* what = "window") {
    auto label = optional_argument<std::string>(call, "label");
    if (!label) return label.error();
    const std::string wanted = label->value_or(fallback);
    if (HWND window = windows.find(wanted)) return std::pair{wanted, window};
    return invalid_argument(call.key, std::string("no ") + what + " labelled \"" + wanted + "\"");
}

Json point(long x, long y) { return Json{{"x", x}, {"y", y}}; }
Json extent(long width, long height) { return Json{{"width", width}, {"height", height}}; }

DWORD style_of(HWND window) { return static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE)); }
DWORD ex_style_of(HWND window) { return static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE)); }

// 1 at 96 dots per inch, the scale Windows calls 100 %.
double scale_of_window(HWND window) {
    const UINT dpi = ::GetDpiForWindow(window);
    return dpi ? dpi / 96.0 : 1.0;
}

double scale_of_monitor(HMONITOR monitor) {
    UINT dpi_x = 0, dpi_y = 0;
    if (SUCCEEDED(::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) && dpi_x) return dpi_x / 96.0;
    return 1.0;
}

// The client area's size. A minimised window has none; Windows keeps the
// size it will have again in its placement.
std::pair<long, long> inner_size(HWND window) {
    RECT client{};
    ::GetClientRect(window, &client);
    return {client.right - client.left, client.bottom - client.top};
}

bool is_maximized(HWND window) {
    if (HANDLE pending = ::GetPropW(window, maximize_pending_property))
        return reinterpret_cast<INT_PTR>(pending) == 2;
    return ::IsZoomed(window) != FALSE;
}

Json monitor_json(HMONITOR monitor) {
    if (!monitor) return nullptr;
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!::GetMonitorInfoW(monitor, &info)) return nullptr;
    const RECT& area = info.rcMonitor;
    const RECT& work = info.rcWork;
    return Json{
        {"name", utf8(info.szDevice)},  // "\\.\DISPLAY1"
        {"position", point(area.left, area.top)},
        {"size", extent(area.right - area.left, area.bottom - area.top)},
        {"workArea",
         Json{{"position", point(work.left, work.top)}, {"size", extent(work.right - work.left, work.bottom - work.top)}}},
        {"scaleFactor", scale_of_monitor(monitor)},
    };
}

// Covering its whole monitor without a caption is what fullscreen is on
// Windows; there is no separate state to ask for.
bool is_fullscreen(HWND window) {
    if (style_of(window) & WS_CAPTION) return false;
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info)) return false;
    RECT outer{};
    ::GetWindowRect(window, &outer);
    return outer.left <= info.rcMonitor.left && outer.top <= info.rcMonitor.top &&
           outer.right >= info.rcMonitor.right && outer.bottom >= info.rcMonitor.bottom;
}

bool is_closable(HWND window) {
    HMENU system_menu = ::GetSystemMenu(window, FALSE);
    if (!system_menu) return (style_of(window) & WS_SYSMENU) != 0;
    const UINT state = ::GetMenuState(system_menu, SC_CLOSE, MF_BYCOMMAND);
    return state != static_cast<UINT>(-1) && !(state & (MF_DISABLED | MF_GRAYED));
}

// The user's choice for applications under Settings > Personalisation >
// Colours; light when it was never made.
std::string theme() {
    DWORD light = 1, size = sizeof light;
    ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    return light ? "light" : "dark";
}

}  // namespace

void provide_window_operations(Bridge& bridge, const AppHandle& app, Win32Windows windows) {
    (void)app;
    // A question about one window: finds it, then asks.
    auto about_window = [windows](auto question) {
        return answer([windows, question](const Call& call) -> BridgeResult {
            auto window = target(call, windows, call.caller.window_label);
            if (!window) return window.error();
            return question(window->second);
        });
    };
    auto provide = [&bridge](const char* operation, OperationHandler handler) {
        bridge.provide("window", operation, std::move(handler));
    };
    auto flag = [about_window](auto holds) {
        return about_window([holds](HWND window) -> BridgeResult { return bool(holds(window)); });
    };

    provide("list", answer([windows](const Call&) -> BridgeResult {
                Json labels = Json::array();
                for (const auto& [label, window] : windows.all()) labels.push_back(label);
                return labels;
            }));
    provide("title", about_window([](HWND window) -> BridgeResult {
                std::wstring title(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
                title.resize(static_cast<std::size_t>(::GetWindowTextW(window, title.data(), int(title.size()))));
                return utf8(title);
            }));
    provide("theme", about_window([](HWND) -> BridgeResult { return theme(); }));
    provide("scaleFactor", about_window([](HWND window) -> BridgeResult { return scale_of_window(window); }));

    // Geometry
    provide("innerPosition", about_window([](HWND window) -> BridgeResult {
                POINT origin{0, 0};
                ::ClientToScreen(window, &origin);
                return point(origin.x, origin.y);
            }));
    provide("outerPosition", about_window([](HWND window) -> BridgeResult {
                RECT outer{};
                ::GetWindowRect(window, &outer);
                return point(outer.left, outer.top);
            }));
    provide("innerSize", about_window([](HWND window) -> BridgeResult {
                auto [width, height] = inner_size(window);
                return extent(width, height);
            }));
    provide("outerSize", about_window([](HWND window) -> BridgeResult {
                RECT outer{};
                ::GetWindowRect(window, &outer);
                return extent(outer.right - outer.left, outer.bottom - outer.top);
            }));

    // State, straight from the window's styles and Windows' own state.
    provide("isAlwaysOnTop", flag([](HWND w) { return ex_style_of(w) & WS_EX_TOPMOST; }));
    provide("isClosable", flag(is_closable));
    provide("isDecorated", flag([](HWND w) { return (style_of(w) & WS_CAPTION) == WS_CAPTION; }));
    provide("isEnabled", flag([](HWND w) { return ::IsWindowEnabled(w); }));
    provide("isFocused", flag([](HWND w) { return ::GetForegroundWindow() == w; }));
    provide("isFullscreen", flag(is_fullscreen));
    provide("isMaximized", flag(is_maximized));
    provide("isMinimized", flag([](HWND w) { return ::IsIconic(w); }));
    provide("isMaximizable", flag([](HWND w) { return style_of(w) & WS_MAXIMIZEBOX; }));
    provide("isMinimizable", flag([](HWND w) { return style_of(w) & WS_MINIMIZEBOX; }));
    provide("isResizable", flag([](HWND w) { return style_of(w) & WS_THICKFRAME; }));
    provide("isVisible", flag([](HWND w) { return ::IsWindowVisible(w); }));

    // Monitors and the pointer. One desktop: the window only has to exist.
    provide("availableMonitors", about_window([](HWND) -> BridgeResult {
                Json monitors = Json::array();
                ::EnumDisplayMonitors(
                    nullptr, nullptr,
                    [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
                        reinterpret_cast<Json*>(data)->push_back(monitor_json(monitor));
                        return TRUE;
                    },
                    reinterpret_cast<LPARAM>(&monitors));
                return monitors;
            }));
    provide("currentMonitor", about_window([](HWND window) -> BridgeResult {
                return monitor_json(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
            }));
    // The primary monitor is the one holding the desktop's origin.
    provide("primaryMonitor", about_window([](HWND) -> BridgeResult {
                return monitor_json(::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
            }));
    // A point outside every monitor has none.
    provide("monitorFromPoint", answer([windows](const Call& call) -> BridgeResult {
                auto window = target(call, windows, call.caller.window_label);
                if (!window) return window.error();
                auto x = argument<double>(call, "x");
                if (!x) return x.error();
                auto y = argument<double>(call, "y");
                if (!y) return y.error();
                auto coordinate = [](double value) { return LONG(std::clamp(value, -1e9, 1e9)); };
                return monitor_json(::MonitorFromPoint(POINT{coordinate(*x), coordinate(*y)}, MONITOR_DEFAULTTONULL));
            }));
    provide("cursorPosition", about_window([](HWND) -> BridgeResult {
                POINT at{};
                if (!::GetCursorPos(&at)) return failed("window.cursorPosition: the pointer cannot be read");
                return Json{{"x", double(at.x)}, {"y", double(at.y)}};
            }));

    // Android activities and iOS scenes.
    for (const char* operation : {"activityName", "sceneIdentifier"})
        provide(operation, answer([](const Call& call) -> BridgeResult { return unsupported_here(call.key); }));

    // A page-drawn title bar calls this on a double click. Windows shows a
    // window to maximise it, so a hidden one keeps the request until shown.
    provide("toggleMaximize", about_window([](HWND window) -> BridgeResult {
                const bool maximize = !is_maximized(window);
                if (!::IsWindowVisible(window))
                    ::SetPropW(window, maximize_pending_property, reinterpret_cast<HANDLE>(INT_PTR(maximize ? 2 : 1)));
                else ::ShowWindow(window, maximize ? SW_MAXIMIZE : SW_RESTORE);
                return Json(nullptr);
            }));

    // Web views: each window holds one, carrying the window's label, and it
    // fills the window's client area (a menu bar lies outside it).
    bridge.provide("webview", "list", answer([windows](const Call&) -> BridgeResult {
                       Json views = Json::array();
                       for (const auto& [label, window] : windows.all())
                           views.push_back(Json{{"label", label}, {"window", label}});
                       return views;
                   }));
    bridge.provide("webview", "position", answer([windows](const Call& call) -> BridgeResult {
                       auto window = target(call, windows, call.caller.web_view_label, "web view");
                       if (!window) return window.error();
                       return point(0, 0);
                   }));
    bridge.provide("webview", "size", answer([windows](const Call& call) -> BridgeResult {
                       auto window = target(call, windows, call.caller.web_view_label, "web view");
                       if (!window) return window.error();
                       auto [width, height] = inner_size(window->second);
                       return extent(width, height);
                   }));
    // The developer tools open only in builds made with ORVANTA_DEVTOOLS;
    // the page must hear when they cannot rather than believe it worked.
    bridge.provide("webview", "toggleDevtools", answer([windows](const Call& call) -> BridgeResult {
                       auto window = target(call, windows, call.caller.web_view_label, "web view");
                       if (!window) return window.error();
#ifdef ORVANTA_DEVTOOLS
                       if (windows.toggle_devtools && windows.toggle_devtools(window->first)) return Json(nullptr);
                       return failed("webview.toggleDevtools: this web view cannot open the developer tools");
#else
                       return failed("webview.toggleDevtools: the developer tools are disabled in this build");
#endif
                   }));
}

}  // namespace orvanta::shell::win32
