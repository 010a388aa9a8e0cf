// The Windows backend: top-level Win32 windows, each filled by a web view
// (web_view.hpp), one UI thread with a message loop, and a hidden message
// window through which other threads reach that loop.
#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cassert>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/scheme_service.hpp"
#include "config/operation_table.hpp"
#include "platform/runtime.hpp"
#include "platform/win32/bridge_win32.hpp"
#include "platform/win32/icon.hpp"
#include "platform/win32/text.hpp"
#include "platform/win32/tray_win32.hpp"
#include "platform/win32/web_view.hpp"
#include "shell/diagnostics.hpp"

namespace orvanta::shell {

namespace {

using ::orvanta::platform::win32::error_text;
using ::orvanta::platform::win32::utf8;
using ::orvanta::platform::win32::wide;

// The title of the dialog that says the web view cannot run here; its text
// is the web view's own account of what to install.
constexpr const char* web_view_missing_title = "Orvanta can't start";

constexpr UINT run_queued_message = WM_APP + 1;
constexpr UINT start_message = WM_APP + 2;
constexpr wchar_t main_window_class[] = L"OrvantaWindow";
constexpr wchar_t dispatch_window_class[] = L"OrvantaDispatch";

constexpr DWORD window_style(const config::WindowSettings& settings) {
    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!settings.decorations) style = WS_POPUP | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    if (!settings.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    if (!settings.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
    if (!settings.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
    return style;
}

constexpr DWORD window_ex_style(const config::WindowSettings& settings) {
    DWORD style = 0;
    if (settings.always_on_top) style |= WS_EX_TOPMOST;
    if (settings.skip_taskbar) style |= WS_EX_TOOLWINDOW;
    return style;
}

// The outer size of a window whose client area has the given size.
SIZE outer_size(const config::Size& inner, DWORD style, DWORD ex_style) {
    RECT rect{0, 0, inner.width, inner.height};
    ::AdjustWindowRectEx(&rect, style, FALSE, ex_style);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

std::optional<std::string> known_folder(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    std::optional<std::string> found;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) found = utf8(path);
    ::CoTaskMemFree(path);
    return found;
}

std::optional<std::string> user_directory(UserFolder folder) {
    switch (folder) {
    case UserFolder::Audio: return known_folder(FOLDERID_Music);
    case UserFolder::Desktop: return known_folder(FOLDERID_Desktop);
    case UserFolder::Document: return known_folder(FOLDERID_Documents);
    case UserFolder::Download: return known_folder(FOLDERID_Downloads);
    case UserFolder::Picture: return known_folder(FOLDERID_Pictures);
    case UserFolder::Public: return known_folder(FOLDERID_Public);
    case UserFolder::Template: return known_folder(FOLDERID_Templates);
    case UserFolder::Video: return known_folder(FOLDERID_Videos);
    }
    return std::nullopt;
}

struct WindowRecord final : NativeWindow {
    std::string label;
    HWND hwnd = nullptr;
    std::optional<config::Size> min_inner_size;
    std::optional<config::Size> max_inner_size;
    std::unique_ptr<win32::WebView> web_view;
};

WindowRecord& record_of(NativeWindow& window) { return static_cast<WindowRecord&>(window); }

class Win32Runtime final : public Runtime, public std::enable_shared_from_this<Win32Runtime> {
public:
    Result<> connect_desktop() override {
        // Before any window is shown: the taskbar groups and pins Orvanta's
        // windows under the identity its Start-menu shortcuts carry, rather
        // than by a guess from wherever the program was started.
        ::SetCurrentProcessExplicitAppUserModelID(wide(context.settings.identifier).c_str());
        // Before any window: without a web view there is nothing to show,
        // and nothing (no server above all) has been started yet.
        if (auto usable = win32::check_web_view_runtime(); !usable) {
            show_error_message(web_view_missing_title, usable.error().message);
            std::fflush(nullptr);
            ::ExitProcess(1);
        }
        instance_ = ::GetModuleHandleW(nullptr);
        icon_ = win32::make_icon(context.window_icon);

        WNDCLASSEXW main_class{};
        main_class.cbSize = sizeof main_class;
        main_class.lpfnWndProc = main_window_proc;
        main_class.hInstance = instance_;
        main_class.hIcon = icon_;
        main_class.hIconSm = icon_;
        main_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        main_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        main_class.lpszClassName = main_window_class;
        if (!::RegisterClassExW(&main_class)) return Error{"cannot register the window class: " + last_error()};

        WNDCLASSEXW dispatch_class{};
        dispatch_class.cbSize = sizeof dispatch_class;
        dispatch_class.lpfnWndProc = dispatch_window_proc;
        dispatch_class.hInstance = instance_;
        dispatch_class.lpszClassName = dispatch_window_class;
        if (!::RegisterClassExW(&dispatch_class))
            return Error{"cannot register the dispatch window class: " + last_error()};
        dispatch_window_ =
            ::CreateWindowExW(0, dispatch_window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance_, this);
        if (!dispatch_window_) return Error{"cannot create the dispatch window: " + last_error()};

        publish_bridge();
        return {};
    }

    void run_native_loop(std::function<void()> first) override {
        first_ = std::move(first);
        // Work queued before the loop runs after `first`.
        ::PostMessageW(dispatch_window_, start_message, 0, 0);
        ::PostMessageW(dispatch_window_, run_queued_message, 0, 0);
        MSG message;
        BOOL got;
        while ((got = ::GetMessageW(&message, nullptr, 0, 0)) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        // Not an exit anyone asked for: the loop cannot go on.
        if (got < 0) loop_failed("the message loop failed: " + last_error());
    }

    void wake_loop() override {
        if (dispatch_window_) ::PostMessageW(dispatch_window_, run_queued_message, 0, 0);
    }

    void quit_loop() override { ::PostQuitMessage(0); }

    void loop_ended() override {
        trays_.clear();  // takes the icons out of the notification area
        win32::remove_page_tray_icons();
    }

    void destroy_window(NativeWindow& window) override { ::DestroyWindow(record_of(window).hwnd); }

    [[noreturn]] void end_process(int exit_code) override {
        // Waiting for workers (as ExitProcess does for the loader lock) could
        // hang the exit.
        ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(exit_code));
        std::abort();
    }

    void carry_out(NativeWindow& record, WindowRequest request) override {
        WindowRecord& window = record_of(record);
        HWND hwnd = window.hwnd;
        switch (request) {
        case WindowRequest::Show:
            if (!::IsWindowVisible(hwnd)) {
                // A maximise toggled while hidden takes effect now.
                const auto pending = reinterpret_cast<INT_PTR>(::RemovePropW(hwnd, win32::maximize_pending_property));
                ::ShowWindow(hwnd, pending == 2 ? SW_SHOWMAXIMIZED : pending == 1 ? SW_SHOWNORMAL : SW_SHOW);
            }
            break;
        case WindowRequest::Unminimize:
            if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
            break;
        case WindowRequest::Focus:
            // Only as far as Windows lets this process take the
            // foreground (a second launch hands its right over first);
            // no tricks around the foreground rules.
            if (::IsWindowVisible(hwnd) && !::IsIconic(hwnd) && ::GetForegroundWindow() != hwnd) {
                ::SetForegroundWindow(hwnd);
                if (window.web_view) window.web_view->focus();
            }
            break;
        }
    }

    void navigate_window(const std::string&, NativeWindow& record, const std::string& url) override {
        WindowRecord& window = record_of(record);
        if (window.web_view) window.web_view->navigate(url);
    }

    // A message box of its own on whichever thread asks: it blocks that
    // thread only, and runs its own message loop, so the UI thread keeps
    // answering while a worker waits for the user.
    void show_error_message(const std::string& title, const std::string& message) override {
        ::MessageBoxW(nullptr, wide(message).c_str(), wide(title).c_str(), MB_ICONERROR | MB_OK);
    }

    Result<> create_tray_icon(const AppHandle& app, TrayIconSpec spec) override {
        assert(is_ui_thread() && "the tray is made on the UI thread only");
        auto tray = win32::create_tray(app, std::move(spec));
        if (!tray) return tray.error();
        trays_.push_back(std::move(*tray));
        return {};
    }

private:
    static std::string last_error() { return error_text(::GetLastError()); }

    // UI thread only: the records are changed there.
    WindowRecord* find_window(const std::string& label) {
        NativeWindow* window = window_record(label);
        return window ? &record_of(*window) : nullptr;
    }

    void create_window(const config::WindowSettings& settings) override {
        const DWORD style = window_style(settings);
        const DWORD ex_style = window_ex_style(settings);
        const SIZE size = outer_size(settings.inner_size, style, ex_style);
        auto record = std::make_unique<WindowRecord>();
        record->label = settings.label;
        record->min_inner_size = settings.min_inner_size;
        record->max_inner_size = settings.max_inner_size;
        int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
        if (settings.centered) {
            x = (::GetSystemMetrics(SM_CXSCREEN) - size.cx) / 2;
            y = (::GetSystemMetrics(SM_CYSCREEN) - size.cy) / 2;
        }
        // Created hidden whatever the settings say; shown below once complete.
        HWND hwnd = ::CreateWindowExW(ex_style, main_window_class, wide(settings.title).c_str(), style, x, y, size.cx,
                                      size.cy, nullptr, nullptr, instance_, record.get());
        if (!hwnd) {
            diagnostics().error("Failed to create window {}: {}", settings.label, last_error());
            return;
        }
        record->hwnd = hwnd;
        if (!settings.closable)
            ::EnableMenuItem(::GetSystemMenu(hwnd, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_DISABLED | MF_GRAYED);
        if (icon_) {
            ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
            ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
        }

        win32::WebViewSetup setup;
        setup.parent = hwnd;
        setup.label = settings.label;
        setup.start_url = config::packaged_page_uri(settings.start_page);
        setup.page_script = bridge_->page_script();
        setup.javascript = settings.javascript;
#ifdef ORVANTA_DEVTOOLS
        setup.devtools = true;
#endif
        win32::WebViewEvents events;
        events.scheme_request = [this](SchemeRequest request, SchemeRespond respond) {
            serve_scheme_request(bridge_.get(), *context.packaged_content, std::move(request), std::move(respond));
        };
        // The window keeps the application's title whatever the page calls itself.
        events.title_changed = [](const std::string&) {};
        events.document_replaced = [this, label = settings.label](const std::string&) { document_replaced(label); };
        if (auto web_view = win32::create_web_view(std::move(setup), std::move(events)))
            record->web_view = std::move(*web_view);
        else
            diagnostics().error("Failed to create the web view of window {}: {}", settings.label,
                                web_view.error().message);

        add_window(settings.label, std::move(record));
        if (settings.maximized) ::ShowWindow(hwnd, SW_MAXIMIZE);
        else if (settings.visible) ::ShowWindow(hwnd, SW_SHOW);
    }

    // The window's close button destroys it at once (the default handling of
    // WM_CLOSE).
    void window_destroyed(WindowRecord& window) {
        document_replaced(window.label);
        window_closed(window.label);
    }

    void document_replaced(const std::string& label) {
        assert(is_ui_thread());
        if (!bridge_) return;
        bridge_->events().forget_web_view(label);
        bridge_->resources().close_all(label);
    }

    // Publishes `window.orvanta` in every page: the core assembles the
    // bridge; the web view carries its calls over the application's scheme.
    void publish_bridge() {
        const AppHandle app(shared_from_this());
        win32::Win32Windows windows;
        windows.find = [this](const std::string& label) -> HWND {
            WindowRecord* window = find_window(label);
            return window ? window->hwnd : nullptr;
        };
        windows.all = [this] {
            std::vector<std::pair<std::string, HWND>> all;
            for (auto& [label, window] : window_records()) all.emplace_back(label, record_of(*window).hwnd);
            return all;
        };
        windows.toggle_devtools = [this](const std::string& label) {
            WindowRecord* window = find_window(label);
            return window && window->web_view && window->web_view->toggle_devtools();
        };
        bridge_ = assemble_bridge(app, command_handler,
                                  BackendOperations{user_directory, [app, windows](Bridge& bridge) {
                                                        win32::provide_window_operations(bridge, app, windows);
                                                        win32::provide_menu_operations(bridge, app, windows);
                                                    }});
    }

    static LRESULT CALLBACK main_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* window = reinterpret_cast<WindowRecord*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        switch (message) {
        case WM_GETMINMAXINFO:
            if (window) {
                auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
                const auto style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE));
                const auto ex_style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
                if (window->min_inner_size) {
                    const SIZE least = outer_size(*window->min_inner_size, style, ex_style);
                    limits->ptMinTrackSize = {least.cx, least.cy};
                }
                if (window->max_inner_size) {
                    const SIZE most = outer_size(*window->max_inner_size, style, ex_style);
                    limits->ptMaxTrackSize = {most.cx, most.cy};
                }
                return 0;
            }
            break;
        case WM_SIZE:
            if (window && window->web_view) window->web_view->fit_to_parent();
            return 0;
        case WM_SETFOCUS:
            if (window && window->web_view) window->web_view->focus();
            return 0;
        case WM_DESTROY:
            // The record goes with the window; later messages find none.
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
            if (the_runtime && window) the_runtime->window_destroyed(*window);
            return 0;
        default: break;
        }
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }

    static LRESULT CALLBACK dispatch_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            the_runtime = static_cast<Win32Runtime*>(create->lpCreateParams);
        }
        switch (message) {
        case run_queued_message: the_runtime->run_queued(); return 0;
        case start_message: std::exchange(the_runtime->first_, nullptr)(); return 0;
        default: break;
        }
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }

    // Starts the program again, with this process's command line, once the
    // old one has stopped its server. The new process finds this one's
    // single-instance claim abandoned when this one has ended, and takes it.
    Result<> start_again(const std::string& program_path) override {
        std::wstring program;
        if (!program_path.empty()) {
            program = wide(program_path);
        } else {
            wchar_t own[32768];
            const DWORD length = ::GetModuleFileNameW(nullptr, own, static_cast<DWORD>(std::size(own)));
            program.assign(own, length);
        }
        std::wstring command_line = ::GetCommandLineW();
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &started))
            return Error{last_error()};
        ::CloseHandle(started.hThread);
        ::CloseHandle(started.hProcess);
        return {};
    }

    // The one runtime of the process, for the window procedures.
    static inline Win32Runtime* the_runtime = nullptr;

    HINSTANCE instance_ = nullptr;
    HICON icon_ = nullptr;
    HWND dispatch_window_ = nullptr;
    std::function<void()> first_;  // what the loop runs first
    std::unique_ptr<Bridge> bridge_;
    std::vector<std::unique_ptr<win32::TrayIcon>> trays_;
};

}  // namespace

std::shared_ptr<Runtime> make_runtime() { return std::make_shared<Win32Runtime>(); }

}  // namespace orvanta::shell
