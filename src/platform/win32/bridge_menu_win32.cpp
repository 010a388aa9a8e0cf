// Images, menus and tray icons that pages build, drawn with Win32.
//
// What a page may ask, the checks and the model edits are the core's (the
// menu facility); here the models meet Windows: image formats
// through the Windows Imaging Component, native menus (menu bars and
// pop-ups built from the model, rebuilt when it changes) and notification-area
// icons.
#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

#include "bridge/image.hpp"
#include "bridge/menu_facility.hpp"
#include "platform/win32/bridge_win32.hpp"
#include "platform/win32/text.hpp"

namespace orvanta::shell::win32 {
namespace {

using ::orvanta::platform::win32::error_text;
using ::orvanta::platform::win32::wide;

// -- images -----------------------------------------------------------------------------

// A COM interface released when it goes out of scope.
template <class T>
struct Com {
    T* p = nullptr;
    ~Com() {
        if (p) p->Release();
    }
    T** put() { return &p; }
    T* operator->() const { return p; }
};

// Decodes PNG, JPEG, ICO, GIF (the first frame), BMP, TIFF... whatever the
// Windows Imaging Component has a codec for. Any thread.
ImageResult<Image> decode_image(const std::vector<std::uint8_t>& encoded) {
    // Workers may or may not have COM yet; a thread that has it keeps it.
    const HRESULT joined = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    struct Leave {
        bool joined;
        ~Leave() {
            if (joined) ::CoUninitialize();
        }
    } leave{SUCCEEDED(joined)};

    auto cannot = [](const char* why) { return std::string("the image cannot be decoded: ") + why; };
    Com<IWICImagingFactory> factory;
    if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(factory.put()))))
        return cannot("no image codecs on this system");
    Com<IStream> stream;
    stream.p = ::SHCreateMemStream(encoded.data(), static_cast<UINT>(encoded.size()));
    if (!stream.p) return cannot("out of memory");
    Com<IWICBitmapDecoder> decoder;
    if (FAILED(factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand, decoder.put())))
        return cannot("unknown format");
    Com<IWICBitmapFrameDecode> frame;
    if (FAILED(decoder->GetFrame(0, frame.put()))) return cannot("no picture in it");
    UINT width = 0, height = 0;
    if (FAILED(frame->GetSize(&width, &height))) return cannot("no picture in it");
    // Checked before a pixel is converted, so a huge header costs nothing.
    if (!image_within_limits(width, height)) return std::string(image_too_large);
    Com<IWICBitmapSource> converted;
    if (FAILED(::WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.p, converted.put())))
        return cannot("its pixel format cannot be converted");
    Image image;
    image.width = int(width);
    image.height = int(height);
    image.rgba.resize(std::size_t(width) * height * 4);
    if (FAILED(converted->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.rgba.size()), image.rgba.data())))
        return cannot("its pixels cannot be read");
    return image;
}

// A 32-bit top-down DIB of the image at `side` x `side` (nearest pixel),
// premultiplied as menus and icons draw it. The pixels go to `bits`.
HBITMAP bitmap_of(const Image& image, int side, bool premultiply) {
    if (image.width <= 0 || image.height <= 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4)
        return nullptr;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = side;
    info.bmiHeader.biHeight = -side;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x, out += 4) {
            const std::uint8_t* in =
                image.rgba.data() + (std::size_t(y * image.height / side) * image.width + x * image.width / side) * 4;
            const unsigned alpha = in[3];
            auto channel = [&](std::uint8_t value) {
                return premultiply ? std::uint8_t(value * alpha / 255) : value;
            };
            out[0] = channel(in[2]);
            out[1] = channel(in[1]);
            out[2] = channel(in[0]);
            out[3] = std::uint8_t(alpha);
        }
    return bitmap;
}

// The image as an icon of the system's small-icon size; with no image, a
// fully transparent one (the notification area has no place for 0 x 0).
HICON icon_of(const std::shared_ptr<const Image>& image) {
    const int side = ::GetSystemMetrics(SM_CXSMICON) > 0 ? ::GetSystemMetrics(SM_CXSMICON) : 16;
    Image transparent{1, 1, {0, 0, 0, 0}};
    HBITMAP color = bitmap_of(image ? *image : transparent, side, false);
    if (!color) color = bitmap_of(transparent, side, false);
    // With an alpha channel the mask is ignored, but an icon must have one.
    std::vector<std::uint8_t> clear_mask(std::size_t((side + 15) / 16 * 2) * side, 0);
    HBITMAP mask = ::CreateBitmap(side, side, 1, 1, clear_mask.data());
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = color;
    info.hbmMask = mask;
    HICON icon = ::CreateIconIndirect(&info);
    ::DeleteObject(color);
    ::DeleteObject(mask);
    return icon;
}

// -- accelerators -----------------------------------------------------------------------

// Accelerators come in the text pages use on every platform ("<Control>q",
// "<Control><Shift>z", "F5"); Windows menus show them as "Ctrl+Q" after a tab.
// Nothing when the text names no key.
std::optional<std::string> accelerator_label(const std::string& text) {
    auto lower = [](std::string value) {
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
        return value;
    };
    bool ctrl = false, shift = false, alt = false, win = false;
    std::size_t at = 0;
    while (at < text.size() && text[at] == '<') {
        const std::size_t end = text.find('>', at);
        if (end == std::string::npos) return std::nullopt;
        const std::string name = lower(text.substr(at + 1, end - at - 1));
        if (name == "control" || name == "ctrl" || name == "ctl" || name == "primary") ctrl = true;
        else if (name == "shift" || name == "shft") shift = true;
        else if (name == "alt" || name == "mod1") alt = true;
        else if (name == "super" || name == "meta" || name == "hyper") win = true;
        else return std::nullopt;
        at = end + 1;
    }
    const std::string key = text.substr(at);
    std::string shown;
    static const std::map<std::string, std::string> named = {
        {"return", "Enter"},     {"kp_enter", "Enter"},  {"escape", "Esc"},       {"delete", "Del"},
        {"backspace", "Backspace"}, {"tab", "Tab"},      {"space", "Space"},      {"home", "Home"},
        {"end", "End"},          {"page_up", "PgUp"},    {"page_down", "PgDn"},   {"insert", "Ins"},
        {"left", "Left"},        {"right", "Right"},     {"up", "Up"},            {"down", "Down"},
        {"plus", "+"},           {"minus", "-"},         {"equal", "="},          {"comma", ","},
        {"period", "."},         {"slash", "/"},         {"backslash", "\\"},     {"semicolon", ";"},
        {"apostrophe", "'"},     {"grave", "`"},         {"bracketleft", "["},    {"bracketright", "]"},
    };
    if (key.size() == 1 && std::isgraph(static_cast<unsigned char>(key[0])))
        shown = std::string(1, char(std::toupper(static_cast<unsigned char>(key[0]))));
    else if (auto found = named.find(lower(key)); found != named.end()) shown = found->second;
    else if (key.size() >= 2 && (key[0] == 'F' || key[0] == 'f') &&
             std::all_of(key.begin() + 1, key.end(), [](unsigned char c) { return std::isdigit(c); }) &&
             key.size() <= 3 && std::stoi(key.substr(1)) >= 1 && std::stoi(key.substr(1)) <= 24)
        shown = std::string(1, 'F').append(key, 1);
    else return std::nullopt;
    return std::string(ctrl ? "Ctrl+" : "") + (shift ? "Shift+" : "") + (alt ? "Alt+" : "") + (win ? "Win+" : "") +
           shown;
}

bool is_accelerator(const std::string& text) { return accelerator_label(text).has_value(); }

// -- native menus -----------------------------------------------------------------------

// One drawing of a menu tree: the Win32 menu, the items its command numbers
// stand for (number i + 1 for commands[i]), and the bitmaps its icons use.
struct NativeMenu {
    HMENU menu = nullptr;
    std::vector<std::shared_ptr<MenuNode>> commands;
    std::vector<HBITMAP> bitmaps;

    NativeMenu() = default;
    NativeMenu(const NativeMenu&) = delete;
    NativeMenu& operator=(const NativeMenu&) = delete;
    ~NativeMenu() {
        if (menu) ::DestroyMenu(menu);
        for (HBITMAP bitmap : bitmaps) ::DeleteObject(bitmap);
    }

    std::shared_ptr<MenuNode> command(UINT number) const {
        return number >= 1 && number <= commands.size() ? commands[number - 1] : nullptr;
    }
};

void fill_menu(HMENU menu, const MenuNode& container, NativeMenu& drawn) {
    for (const auto& node : container.children()) {
        if (node->kind() == MenuKind::Separator) {
            ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        std::string text = node->text();
        if (node->accelerator())
            if (auto shown = accelerator_label(*node->accelerator())) text += "\t" + *shown;
        const std::wstring label = wide(text);
        MENUITEMINFOW item{};
        item.cbSize = sizeof item;
        item.fMask = MIIM_STRING | MIIM_STATE | MIIM_ID | MIIM_FTYPE;
        item.fType = MFT_STRING;
        item.dwTypeData = const_cast<wchar_t*>(label.c_str());
        item.fState = (node->enabled() ? MFS_ENABLED : MFS_DISABLED) |
                      (node->kind() == MenuKind::Check && node->checked() ? MFS_CHECKED : MFS_UNCHECKED);
        if (node->holds_items()) {
            item.fMask |= MIIM_SUBMENU;
            item.hSubMenu = ::CreatePopupMenu();
            fill_menu(item.hSubMenu, *node, drawn);
        } else {
            drawn.commands.push_back(node);
            item.wID = static_cast<UINT>(drawn.commands.size());
        }
        if (node->kind() == MenuKind::Icon && node->icon()) {
            const int side = ::GetSystemMetrics(SM_CXSMICON) > 0 ? ::GetSystemMetrics(SM_CXSMICON) : 16;
            if (HBITMAP bitmap = bitmap_of(*node->icon(), side, true)) {
                drawn.bitmaps.push_back(bitmap);
                item.fMask |= MIIM_BITMAP;
                item.hbmpItem = bitmap;
            }
        }
        ::InsertMenuItemW(menu, ::GetMenuItemCount(menu), TRUE, &item);
    }
}

// The menu as a pop-up, or as a window's menu bar.
std::unique_ptr<NativeMenu> draw_menu(const MenuNode& root, bool bar) {
    auto drawn = std::make_unique<NativeMenu>();
    drawn->menu = bar ? ::CreateMenu() : ::CreatePopupMenu();
    if (drawn->menu) fill_menu(drawn->menu, root, *drawn);
    return drawn;
}

// Shows a pop-up at a point on the screen and waits for the user's choice;
// the chosen item, or nullptr.
std::shared_ptr<MenuNode> track_menu(const MenuNode& root, HWND owner, POINT at) {
    auto drawn = draw_menu(root, false);
    if (!drawn->menu) return nullptr;
    // Without the foreground the menu would not close when the user clicks
    // elsewhere; the posted message lets it close on the first such click.
    ::SetForegroundWindow(owner);
    const UINT chosen = static_cast<UINT>(::TrackPopupMenuEx(
        drawn->menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, owner, nullptr));
    ::PostMessageW(owner, WM_NULL, 0, 0);
    return drawn->command(chosen);
}

// -- page tray icons --------------------------------------------------------------------

constexpr UINT tray_message = WM_APP + 21;
constexpr wchar_t page_tray_class[] = L"OrvantaPageTray";

// One page-made icon in the notification area, owned by a hidden top-level
// window of its own (which also hears Explorer's "TaskbarCreated").
class PageTrayIcon final : public NativeTrayIcon {
public:
    static Result<std::shared_ptr<PageTrayIcon>> create(TrayOptions options) {
        static const bool registered = [] {
            WNDCLASSEXW window_class{};
            window_class.cbSize = sizeof window_class;
            window_class.lpfnWndProc = window_proc;
            window_class.hInstance = ::GetModuleHandleW(nullptr);
            window_class.lpszClassName = page_tray_class;
            return ::RegisterClassExW(&window_class) != 0;
        }();
        if (!registered) return Error{"cannot register the tray window class: " + error_text(::GetLastError())};
        auto icon = std::shared_ptr<PageTrayIcon>(new PageTrayIcon(std::move(options)));
        icon->taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
        icon->window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, page_tray_class, wide(icon->options_.id).c_str(),
                                          WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                          icon.get());
        if (!icon->window_) return Error{"cannot create the tray window: " + error_text(::GetLastError())};
        icon->data_.cbSize = sizeof icon->data_;
        icon->data_.hWnd = icon->window_;
        icon->data_.uID = 1;
        icon->data_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        icon->data_.uCallbackMessage = tray_message;
        icon->data_.hIcon = icon_of(icon->options_.icon);
        icon->set_tip();
        if (!icon->add()) return Error{"the notification area did not take the icon"};
        registry()[icon->options_.id] = icon;
        return icon;
    }

    static std::shared_ptr<PageTrayIcon> find(const std::string& id) {
        auto found = registry().find(id);
        return found == registry().end() ? nullptr : found->second;
    }

    ~PageTrayIcon() override { take_down(); }

    const std::string& id() const override { return options_.id; }
    bool removed() const override { return removed_; }

    void set_icon(std::shared_ptr<const Image> image) override {
        options_.icon = std::move(image);
        HICON old = data_.hIcon;
        data_.hIcon = icon_of(options_.icon);
        modify(NIF_ICON);
        if (old) ::DestroyIcon(old);
    }
    void set_menu(std::shared_ptr<MenuNode> menu) override { options_.menu = std::move(menu); }
    void set_tooltip(std::optional<std::string> tooltip) override {
        options_.tooltip = std::move(tooltip);
        set_tip();
        modify(NIF_TIP | NIF_SHOWTIP);
    }
    // The notification area shows no text beside an icon; the title is kept
    // for the tooltip when there is no tooltip.
    void set_title(std::optional<std::string> title) override {
        options_.title = std::move(title);
        set_tip();
        modify(NIF_TIP | NIF_SHOWTIP);
    }
    void set_visible(bool visible) override {
        data_.dwState = visible ? 0 : NIS_HIDDEN;
        data_.dwStateMask = NIS_HIDDEN;
        modify(NIF_STATE);
    }
    void set_menu_on_left_click(bool value) override { options_.menu_on_left_click = value; }

    void remove() override {
        take_down();
        registry().erase(options_.id);
    }

    // Every page icon still up, taken down (the application is ending).
    static void remove_all() {
        auto icons = std::move(registry());
        for (auto& [id, icon] : icons) icon->take_down();
    }

private:
    explicit PageTrayIcon(TrayOptions options) : options_(std::move(options)) {}

    static std::map<std::string, std::shared_ptr<PageTrayIcon>>& registry() {
        static std::map<std::string, std::shared_ptr<PageTrayIcon>> icons;
        return icons;
    }

    bool add() {
        if (!::Shell_NotifyIconW(NIM_ADD, &data_)) return false;
        // Version 4: the event in the low word of lParam, the anchor point in wParam.
        data_.uVersion = NOTIFYICON_VERSION_4;
        ::Shell_NotifyIconW(NIM_SETVERSION, &data_);
        return true;
    }

    void modify(UINT flags) {
        if (removed_) return;
        const UINT kept = data_.uFlags;
        data_.uFlags = flags;
        ::Shell_NotifyIconW(NIM_MODIFY, &data_);
        data_.uFlags = kept | (flags & ~NIF_STATE);
    }

    void set_tip() {
        const std::wstring tip = wide(options_.tooltip.value_or(options_.title.value_or("")));
        std::fill(std::begin(data_.szTip), std::end(data_.szTip), L'\0');
        std::copy_n(tip.begin(), std::min(tip.size(), std::size(data_.szTip) - 1), data_.szTip);
    }

    void take_down() {
        if (removed_) return;
        removed_ = true;
        ::Shell_NotifyIconW(NIM_DELETE, &data_);
        if (window_) ::DestroyWindow(window_);
        window_ = nullptr;
        if (data_.hIcon) ::DestroyIcon(data_.hIcon);
        data_.hIcon = nullptr;
    }

    void pointer(PointerEvent event) {
        if (options_.on_pointer) options_.on_pointer(event);
    }

    void on_icon_event(UINT event) {
        using Kind = PointerEvent::Kind;
        // The page may remove the icon from inside a handler.
        auto keep = find(options_.id);
        switch (event) {
        case WM_LBUTTONDOWN: pointer({Kind::Click, PointerButton::Left, ButtonState::Pressed}); break;
        case WM_RBUTTONDOWN: pointer({Kind::Click, PointerButton::Right, ButtonState::Pressed}); break;
        case WM_MBUTTONDOWN: pointer({Kind::Click, PointerButton::Middle, ButtonState::Pressed}); break;
        case WM_MBUTTONUP: pointer({Kind::Click, PointerButton::Middle, ButtonState::Released}); break;
        case WM_LBUTTONDBLCLK: pointer({Kind::DoubleClick, PointerButton::Left}); break;
        case WM_RBUTTONDBLCLK: pointer({Kind::DoubleClick, PointerButton::Right}); break;
        case WM_MOUSEMOVE: pointer({Kind::Move}); break;
        case NIN_POPUPOPEN: pointer({Kind::Enter}); break;
        case NIN_POPUPCLOSE: pointer({Kind::Leave}); break;
        case WM_LBUTTONUP:
            pointer({Kind::Click, PointerButton::Left, ButtonState::Released});
            if (options_.menu_on_left_click) open_menu();
            break;
        case WM_RBUTTONUP:
            pointer({Kind::Click, PointerButton::Right, ButtonState::Released});
            open_menu();
            break;
        default: break;
        }
    }

    void open_menu() {
        if (removed_ || !options_.menu) return;
        POINT at{};
        ::GetCursorPos(&at);
        auto menu = options_.menu;  // the choice may replace it
        if (auto chosen = track_menu(*menu, window_, at)) chosen->activate(MenuActivation{});
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* icon = reinterpret_cast<PageTrayIcon*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (icon && message == tray_message) {
            icon->on_icon_event(LOWORD(lparam));
            return 0;
        }
        if (icon && message != 0 && message == icon->taskbar_created_) {
            // Explorer started again with an empty notification area.
            icon->add();
            return 0;
        }
        if (message == WM_DESTROY) ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }

    TrayOptions options_;
    HWND window_ = nullptr;
    UINT taskbar_created_ = 0;
    NOTIFYICONDATAW data_{};
    bool removed_ = false;
};

// -- menu bars --------------------------------------------------------------------------

// A window's menu bar: the tree it shows, its current drawing, and the
// listener that redraws it when the tree changes.
struct MenuBar {
    std::shared_ptr<MenuNode> menu;
    std::unique_ptr<NativeMenu> drawn;
    std::uint64_t listening = 0;
    bool subclassed = false;  // once per window, with the window's label
};

std::map<HWND, MenuBar>& menu_bars() {
    static std::map<HWND, MenuBar> bars;
    return bars;
}

void redraw_bar(HWND window) {
    auto found = menu_bars().find(window);
    if (found == menu_bars().end() || !::IsWindow(window)) return;
    auto drawn = draw_menu(*found->second.menu, true);
    ::SetMenu(window, drawn->menu);
    ::DrawMenuBar(window);
    found->second.drawn = std::move(drawn);  // the old drawing goes once the new one is in place
}

LRESULT CALLBACK menu_bar_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                               DWORD_PTR data) {
    auto* label = reinterpret_cast<std::string*>(data);
    auto& bars = menu_bars();
    if (message == WM_COMMAND && HIWORD(wparam) == 0 && lparam == 0) {
        if (auto bar = bars.find(window); bar != bars.end() && bar->second.drawn)
            if (auto chosen = bar->second.drawn->command(LOWORD(wparam))) {
                chosen->activate(MenuActivation{*label});
                return 0;
            }
    }
    if (message == WM_NCDESTROY) {
        ::RemoveWindowSubclass(window, menu_bar_proc, id);
        if (auto bar = bars.find(window); bar != bars.end()) {
            if (bar->second.menu) bar->second.menu->unlisten(bar->second.listening);
            // Windows destroys the menu of a window it destroys.
            if (bar->second.drawn) bar->second.drawn->menu = nullptr;
            bars.erase(bar);
        }
        delete label;
    }
    return ::DefSubclassProc(window, message, wparam, lparam);
}

// The bar is drawn from the tree and drawn again whenever the tree
// changes; the window's commands reach it through a subclass. Answers the
// menu the window had before.
std::shared_ptr<MenuNode> install_menu_bar(const std::string& label, HWND window,
                                           const std::shared_ptr<MenuNode>& menu) {
    auto& bar = menu_bars()[window];
    auto before = bar.menu;
    if (bar.menu && bar.listening) bar.menu->unlisten(bar.listening);
    bar.menu = menu;
    bar.listening = menu->listen([window](MenuNode&, MenuNode::Change) { redraw_bar(window); });
    redraw_bar(window);
    if (!bar.subclassed)
        bar.subclassed =
            ::SetWindowSubclass(window, menu_bar_proc, 1, reinterpret_cast<DWORD_PTR>(new std::string(label)));
    return before;
}

// -- the default menu's items -----------------------------------------------------------

// The editing items press the keys the web view itself answers, so they act
// where the user would.
void press_keys(HWND window, WORD key, bool shift) {
    ::SetForegroundWindow(window);
    std::vector<INPUT> inputs;
    auto press = [&inputs](WORD virtual_key, bool up) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = virtual_key;
        input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        inputs.push_back(input);
    };
    press(VK_CONTROL, false);
    if (shift) press(VK_SHIFT, false);
    press(key, false);
    press(key, true);
    if (shift) press(VK_SHIFT, true);
    press(VK_CONTROL, true);
    ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

// The window a menu item was chosen in; for a tray menu, the foreground one.
HWND window_for(const Win32Windows& windows, const MenuActivation& where) {
    if (!where.window_label.empty())
        if (HWND window = windows.find(where.window_label)) return window;
    const HWND foreground = ::GetForegroundWindow();
    for (const auto& [label, window] : windows.all())
        if (window == foreground) return window;
    return nullptr;
}

void window_command(const Win32Windows& windows, const std::string& command, const MenuActivation& where) {
    HWND window = window_for(windows, where);
    if (!window) return;
    if (command == "minimize") ::ShowWindow(window, SW_MINIMIZE);
    else if (command == "maximize") ::ShowWindow(window, ::IsZoomed(window) ? SW_RESTORE : SW_MAXIMIZE);
    else if (command == "undo") press_keys(window, 'Z', false);
    else if (command == "redo") press_keys(window, 'Z', true);
    else if (command == "cut") press_keys(window, 'X', false);
    else if (command == "copy") press_keys(window, 'C', false);
    else if (command == "paste") press_keys(window, 'V', false);
    else if (command == "select-all") press_keys(window, 'A', false);
}

}  // namespace

void provide_menu_operations(Bridge& bridge, const AppHandle& app, Win32Windows windows) {
    MenuToolkit toolkit;
    toolkit.decode_image = decode_image;
    toolkit.is_accelerator = is_accelerator;
    toolkit.has_window = [windows](const std::string& label) { return windows.find(label) != nullptr; };
    toolkit.window_shown = [windows](const std::string& label) {
        HWND window = windows.find(label);
        return window && ::IsWindowVisible(window);
    };
    // Win32's pop-up runs its own loop until the user chooses or dismisses,
    // so it is shown after this call has answered (a page waits for nothing);
    // the choice reaches the page as a menu event either way.
    toolkit.popup = [windows, app](const std::shared_ptr<MenuNode>& menu, const std::string& label,
                                   std::optional<MenuPoint> point) {
        HWND owner = windows.find(label);
        if (!owner) return false;
        POINT at{};
        if (point) {
            // Relative to the web view, which fills the client area.
            at = POINT{point->x, point->y};
            ::ClientToScreen(owner, &at);
        } else {
            ::GetCursorPos(&at);
        }
        app.dispatch([menu, label, owner, at] {
            if (!::IsWindow(owner)) return;
            if (auto chosen = track_menu(*menu, owner, at)) chosen->activate(MenuActivation{label});
        });
        return true;
    };
    toolkit.set_app_menu = [windows](const std::shared_ptr<MenuNode>& menu) {
        for (const auto& [label, window] : windows.all()) install_menu_bar(label, window, menu);
    };
    toolkit.set_window_menu = [windows](const std::string& label, const std::shared_ptr<MenuNode>& menu) {
        HWND window = windows.find(label);
        return window ? install_menu_bar(label, window, menu) : nullptr;
    };
    toolkit.window_command = [windows](const std::string& command, const MenuActivation& where) {
        window_command(windows, command, where);
    };
    use_tray_icons<PageTrayIcon>(toolkit);
    // The application's own icon is owned by a hidden window of class
    // "OrvantaTray" named by its id; its id is taken too.
    toolkit.tray_id_in_use = [](const std::string& id) {
        return PageTrayIcon::find(id) || ::FindWindowW(L"OrvantaTray", wide(id).c_str());
    };
    provide_menu_facility(bridge, app, std::move(toolkit));
}

void remove_page_tray_icons() { PageTrayIcon::remove_all(); }

}  // namespace orvanta::shell::win32
