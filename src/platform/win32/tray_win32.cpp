// The notification-area icon: Shell_NotifyIconW (version 4) owned by a hidden
// top-level window of its own, which receives the icon's mouse messages and
// Explorer's "TaskbarCreated" broadcast (message-only windows get no
// broadcasts), after which the icon is added again.
#include "platform/win32/tray_win32.hpp"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "platform/win32/icon.hpp"
#include "platform/win32/text.hpp"

namespace orvanta::shell::win32 {

namespace {

using ::orvanta::platform::win32::error_text;
using ::orvanta::platform::win32::wide;

constexpr UINT icon_message = WM_APP + 20;
constexpr UINT icon_id = 1;
constexpr wchar_t tray_window_class[] = L"OrvantaTray";

// What the spec asks for when it has no image: a fully transparent icon
// (the notification area has no place for one of 0 by 0 pixels).
HICON empty_icon() {
    BYTE and_mask[32 * 32 / 8];
    std::fill(std::begin(and_mask), std::end(and_mask), BYTE{0xFF});  // every pixel shows what lies beneath
    const BYTE xor_mask[32 * 32 / 8] = {};
    return ::CreateIcon(::GetModuleHandleW(nullptr), 32, 32, 1, 1, and_mask, xor_mask);
}

class Win32TrayIcon final : public TrayIcon {
public:
    Win32TrayIcon(AppHandle app, TrayIconSpec spec) : app_(std::move(app)), spec_(std::move(spec)) {}

    ~Win32TrayIcon() override {
        ::Shell_NotifyIconW(NIM_DELETE, &data_);
        if (window_) ::DestroyWindow(window_);
        if (data_.hIcon) ::DestroyIcon(data_.hIcon);
    }

    Result<> create() {
        static const bool registered = [] {
            WNDCLASSEXW window_class{};
            window_class.cbSize = sizeof window_class;
            window_class.lpfnWndProc = window_proc;
            window_class.hInstance = ::GetModuleHandleW(nullptr);
            window_class.lpszClassName = tray_window_class;
            return ::RegisterClassExW(&window_class) != 0;
        }();
        if (!registered) return Error{"cannot register the tray window class: " + error_text(::GetLastError())};
        taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
        // Top-level but never shown: a broadcast reaches it, the user never sees it.
        window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, tray_window_class, wide(spec_.id).c_str(), WS_POPUP, 0, 0, 0,
                                    0, nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
        if (!window_) return Error{"cannot create the tray window: " + error_text(::GetLastError())};

        data_.cbSize = sizeof data_;
        data_.hWnd = window_;
        data_.uID = icon_id;
        data_.uFlags = NIF_MESSAGE | NIF_ICON;
        data_.uCallbackMessage = icon_message;
        data_.hIcon = spec_.image ? make_icon(*spec_.image) : empty_icon();
        if (!add()) return Error{"the notification area did not take the icon"};
        return {};
    }

private:
    bool add() {
        if (!::Shell_NotifyIconW(NIM_ADD, &data_)) return false;
        // Version 4: the event in the low word of lParam, the anchor point in wParam.
        data_.uVersion = NOTIFYICON_VERSION_4;
        ::Shell_NotifyIconW(NIM_SETVERSION, &data_);
        return true;
    }

    void pointer_event(PointerEvent event) {
        if (spec_.on_pointer_event) spec_.on_pointer_event(app_, event);
    }

    void on_icon_event(UINT event) {
        using Kind = PointerEvent::Kind;
        switch (event) {
        case WM_LBUTTONDOWN: pointer_event({Kind::Click, PointerButton::Left, ButtonState::Pressed}); break;
        case WM_RBUTTONDOWN: pointer_event({Kind::Click, PointerButton::Right, ButtonState::Pressed}); break;
        case WM_MBUTTONDOWN: pointer_event({Kind::Click, PointerButton::Middle, ButtonState::Pressed}); break;
        case WM_MBUTTONUP: pointer_event({Kind::Click, PointerButton::Middle, ButtonState::Released}); break;
        case WM_LBUTTONDBLCLK: pointer_event({Kind::DoubleClick, PointerButton::Left}); break;
        case WM_RBUTTONDBLCLK: pointer_event({Kind::DoubleClick, PointerButton::Right}); break;
        case WM_MOUSEMOVE: pointer_event({Kind::Move}); break;
        case WM_LBUTTONUP:
            pointer_event({Kind::Click, PointerButton::Left, ButtonState::Released});
            open_menu();
            break;
        case WM_RBUTTONUP:
            pointer_event({Kind::Click, PointerButton::Right, ButtonState::Released});
            open_menu();
            break;
        // NIN_SELECT and WM_CONTEXTMENU follow the releases above; answering
        // them too would open the menu twice.
        default: break;
        }
    }

    void open_menu() {
        if (spec_.menu.empty()) return;
        HMENU menu = ::CreatePopupMenu();
        if (!menu) return;
        for (std::size_t i = 0; i < spec_.menu.size(); ++i) {
            const auto& item = spec_.menu[i];
            ::AppendMenuW(menu, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED), static_cast<UINT_PTR>(i + 1),
                          wide(item.text).c_str());
        }
        POINT at{};
        ::GetCursorPos(&at);
        // Without the foreground the menu would not close when the user
        // clicks elsewhere; the posted message lets it close on the first
        // such click (both as Windows' own documentation of menus says).
        ::SetForegroundWindow(window_);
        const UINT chosen = static_cast<UINT>(::TrackPopupMenuEx(
            menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, window_, nullptr));
        ::PostMessageW(window_, WM_NULL, 0, 0);
        ::DestroyMenu(menu);
        if (chosen >= 1 && chosen <= spec_.menu.size() && spec_.on_menu_event)
            spec_.on_menu_event(app_, spec_.menu[chosen - 1].id);
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* tray = reinterpret_cast<Win32TrayIcon*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (tray && message == icon_message) {
            tray->on_icon_event(LOWORD(lparam));
            return 0;
        }
        if (tray && message == tray->taskbar_created_ && message != 0) {
            // Explorer started again with an empty notification area.
            tray->add();
            return 0;
        }
        if (message == WM_DESTROY) ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }

    AppHandle app_;
    TrayIconSpec spec_;
    HWND window_ = nullptr;
    UINT taskbar_created_ = 0;
    NOTIFYICONDATAW data_{};
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray(const AppHandle& app, TrayIconSpec spec) {
    auto tray = std::make_unique<Win32TrayIcon>(app, std::move(spec));
    if (auto created = tray->create(); !created) return created.error();
    return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace orvanta::shell::win32
