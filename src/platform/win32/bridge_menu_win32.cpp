// Images, menus and tray icons that pages build, drawn with Win32.
//
// What a page may ask and what its arguments make is the core's (page objects,
// the menu model, the tray model); here the models meet Windows: image formats
// through the Windows Imaging Component, native menus (menu bars and
// pop-ups built from the model, rebuilt when it changes) and notification-area
// icons. A tray icon outlives the page that made it (it stays until it is
// removed or the application ends); the page's handle to it goes with the page.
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
#include "bridge/page_objects.hpp"
#include "bridge/tray_model.hpp"
#include "config/base64.hpp"
#include "platform/win32/bridge_win32.hpp"
#include "platform/win32/text.hpp"

namespace orvanta::shell::win32 {
namespace {

using ::orvanta::platform::win32::error_text;
using ::orvanta::platform::win32::wide;

constexpr const char* menu_event = "orvanta://menu";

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
class PageTrayIcon {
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

    ~PageTrayIcon() { take_down(); }

    const std::string& id() const { return options_.id; }
    bool removed() const { return removed_; }

    void set_icon(std::shared_ptr<const Image> image) {
        options_.icon = std::move(image);
        HICON old = data_.hIcon;
        data_.hIcon = icon_of(options_.icon);
        modify(NIF_ICON);
        if (old) ::DestroyIcon(old);
    }
    void set_menu(std::shared_ptr<MenuNode> menu) { options_.menu = std::move(menu); }
    void set_tooltip(std::optional<std::string> tooltip) {
        options_.tooltip = std::move(tooltip);
        set_tip();
        modify(NIF_TIP | NIF_SHOWTIP);
    }
    // The notification area shows no text beside an icon; the title is kept
    // for the tooltip when there is no tooltip.
    void set_title(std::optional<std::string> title) {
        options_.title = std::move(title);
        set_tip();
        modify(NIF_TIP | NIF_SHOWTIP);
    }
    void set_visible(bool visible) {
        data_.dwState = visible ? 0 : NIS_HIDDEN;
        data_.dwStateMask = NIS_HIDDEN;
        modify(NIF_STATE);
    }
    void set_menu_on_left_click(bool value) { options_.menu_on_left_click = value; }

    void remove() {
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

class TrayResource final : public Resource {
public:
    explicit TrayResource(std::shared_ptr<PageTrayIcon> icon) : icon(std::move(icon)) {}
    std::string_view kind() const override { return "tray"; }
    std::shared_ptr<PageTrayIcon> icon;
};

// -- the facility -----------------------------------------------------------------------

// A window's menu bar: the tree it shows, its current drawing, and the
// listener that redraws it when the tree changes.
struct MenuBar {
    std::shared_ptr<MenuNode> menu;
    std::unique_ptr<NativeMenu> drawn;
    std::uint64_t listening = 0;
};

class MenuFacility {
public:
    MenuFacility(Bridge& bridge, AppHandle app, Win32Windows windows)
        : bridge_(bridge), objects_(bridge.resources()), app_(std::move(app)), windows_(std::move(windows)) {}

    void provide() {
        provide_images();
        provide_menus();
        provide_trays();
    }

private:
    using Method = BridgeResult (MenuFacility::*)(const Call&);

    void on(const char* facility, const char* operation, Method method) {
        bridge_.provide(facility, operation,
                        [this, method](const Call& call, Reply reply) { reply((this->*method)(call)); });
    }

    template <class R, class T>
    std::uint32_t hand_out(const Call& call, const std::shared_ptr<T>& object) {
        return objects_.hand_out<R>(call, object);
    }
    Arg<std::shared_ptr<MenuNode>> node(const Call& call, const char* name = "rid") {
        return objects_.node(call, name);
    }
    Arg<std::shared_ptr<MenuNode>> container(const Call& call) { return objects_.container(call); }
    Arg<std::shared_ptr<const Image>> image_or_none(const Call& call, const char* name) {
        return objects_.image_or_none(call, name);
    }

    Arg<std::shared_ptr<PageTrayIcon>> tray(const Call& call) {
        auto resource = objects_.held<TrayResource>(call, "rid", "tray icon");
        if (!resource) return resource.error();
        if ((*resource)->icon->removed())
            return invalid_argument(call.key, "the tray icon \"" + (*resource)->icon->id() + "\" was removed");
        return (*resource)->icon;
    }

    std::shared_ptr<MenuNode> page_node(MenuKind kind, std::string id) {
        auto node = MenuNode::create(kind, std::move(id));
        if (node->can_be_chosen())
            node->set_action([&events = bridge_.events()](MenuNode& item, const MenuActivation&) {
                events.emit(menu_event, Json{{"id", item.id()}});
            });
        return node;
    }

    std::optional<std::pair<std::string, HWND>> named_window(const Call& call, const char* name,
                                                              BridgeError& error) {
        auto label = optional_argument<std::string>(call, name);
        if (!label) {
            error = label.error();
            return std::nullopt;
        }
        const std::string wanted = label->value_or(call.caller.window_label);
        if (HWND window = windows_.find(wanted)) return std::pair{wanted, window};
        error = invalid_argument(call.key, "no window labelled \"" + wanted + "\"");
        return std::nullopt;
    }

    // -- image ---------------------------------------------------------------------------
    void provide_images() {
        bridge_.provide("image", "fromBytes", [this](const Call& call, Reply reply) {
            auto text = argument<std::string>(call, "bytes");
            if (!text) return reply(text.error());
            auto bytes = decode_page_base64(*text);
            if (!bytes) return reply(invalid_argument(call.key, "argument \"bytes\" is not Base64"));
            decode_later(
                call, [bytes = std::move(*bytes)]() -> ImageResult<Image> { return decode_image(bytes); },
                std::move(reply));
        });
        bridge_.provide("image", "fromPath", [this](const Call& call, Reply reply) {
            auto path = argument<std::string>(call, "path");
            if (!path) return reply(path.error());
            if (auto why = refuse_image_path(*path)) return reply(invalid_argument(call.key, *why));
            decode_later(
                call,
                [path = *path]() -> ImageResult<Image> {
                    auto bytes = read_image_file(path);
                    if (!bytes) return bytes.error();
                    return decode_image(*bytes);
                },
                std::move(reply));
        });
        on("image", "fromRgba", &MenuFacility::image_from_rgba);
        on("image", "rgba", &MenuFacility::image_rgba);
        on("image", "size", &MenuFacility::image_size);
    }

    // Decoding can take a while for a large picture; it happens on a worker
    // and the page's answer comes from there.
    template <class Decode>
    void decode_later(const Call& call, Decode decode, Reply reply) {
        run_task(
            app_.tasks(), call.key.text(),
            [this, key = call.key, web_view = call.caller.web_view_label, decode = std::move(decode), reply] {
                auto image = decode();
                if (!image) return reply(failed(key.text() + ": " + image.error()));
                auto shared = std::make_shared<const Image>(std::move(*image));
                reply(image_answer(objects_.add_image(web_view, shared), *shared));
            },
            [key = call.key, reply](const std::string& error) { reply(failed(key.text() + ": " + error)); });
    }

    BridgeResult image_from_rgba(const Call& call) {
        auto text = argument<std::string>(call, "rgba");
        if (!text) return text.error();
        auto width = argument<std::int64_t>(call, "width");
        if (!width) return width.error();
        auto height = argument<std::int64_t>(call, "height");
        if (!height) return height.error();
        auto image = image_from_page_rgba(*text, *width, *height);
        if (!image) return invalid_argument(call.key, image.error());
        auto shared = std::make_shared<const Image>(std::move(*image));
        return image_answer(objects_.add_image(call.caller.web_view_label, shared), *shared);
    }

    BridgeResult image_rgba(const Call& call) {
        auto image = objects_.held<ImageResource>(call, "rid", "image");
        if (!image) return image.error();
        return config::base64_encode((*image)->image->rgba);
    }

    BridgeResult image_size(const Call& call) {
        auto image = objects_.held<ImageResource>(call, "rid", "image");
        if (!image) return image.error();
        return Json{{"width", (*image)->image->width}, {"height", (*image)->image->height}};
    }

    // -- menu ----------------------------------------------------------------------------
    void provide_menus() {
        on("menu", "create", &MenuFacility::menu_create);
        on("menu", "createDefault", &MenuFacility::menu_create_default);
        on("menu", "append", &MenuFacility::menu_append);
        on("menu", "prepend", &MenuFacility::menu_prepend);
        on("menu", "insert", &MenuFacility::menu_insert);
        on("menu", "remove", &MenuFacility::menu_remove);
        on("menu", "removeAt", &MenuFacility::menu_remove_at);
        on("menu", "items", &MenuFacility::menu_items);
        on("menu", "get", &MenuFacility::menu_get);
        on("menu", "popup", &MenuFacility::menu_popup);
        on("menu", "text", &MenuFacility::menu_text);
        on("menu", "setText", &MenuFacility::menu_set_text);
        on("menu", "isEnabled", &MenuFacility::menu_is_enabled);
        on("menu", "setEnabled", &MenuFacility::menu_set_enabled);
        on("menu", "isChecked", &MenuFacility::menu_is_checked);
        on("menu", "setChecked", &MenuFacility::menu_set_checked);
        on("menu", "setAccelerator", &MenuFacility::menu_set_accelerator);
        on("menu", "setIcon", &MenuFacility::menu_set_icon);
        on("menu", "setAsAppMenu", &MenuFacility::menu_set_as_app_menu);
        on("menu", "setAsWindowMenu", &MenuFacility::menu_set_as_window_menu);
        // Menu roles of macOS's global menu bar.
        for (const char* operation : {"setAsWindowsMenu", "setAsHelpMenu"})
            bridge_.provide("menu", operation,
                            [](const Call& call, Reply reply) { reply(unsupported_here(call.key)); });
    }

    std::string generated_id(const char* prefix) { return objects_.generated_id(prefix); }

    BridgeResult menu_create(const Call& call) {
        auto kind_text = argument<std::string>(call, "kind");
        if (!kind_text) return kind_text.error();
        auto kind = menu_kind_named(*kind_text);
        if (!kind) return invalid_argument(call.key, "unknown kind \"" + *kind_text + "\"");
        auto id = optional_argument<std::string>(call, "id");
        if (!id) return id.error();
        auto options = objects_.item_options(call);
        if (!options) return options.error();
        if (auto why = refuse_options(*kind, *options, is_accelerator)) return invalid_argument(call.key, *why);
        std::vector<std::shared_ptr<MenuNode>> children;
        if (options->lists_items) {
            auto listed = objects_.items(call);
            if (!listed) return listed.error();
            children = std::move(*listed);
        }

        auto node = page_node(*kind, *id ? **id : generated_id("menu-"));
        apply_options(*node, *options);
        node->insert(0, children);
        return Json{{"rid", hand_out<MenuResource>(call, node)}, {"id", node->id()}};
    }

    // File, Edit and Window, as a Windows application usually has them. They
    // act for the user, on the window the menu is in (the foreground window
    // for a tray menu); they send the pages nothing. The editing items press
    // the keys the web view itself answers, so they act where the user would.
    BridgeResult menu_create_default(const Call& call) {
        auto item = [](const char* id, const char* text, const char* accelerator, MenuNode::Action action) {
            auto node = MenuNode::create(MenuKind::Item, id);
            node->set_text(text);
            if (accelerator) node->set_accelerator(std::string(accelerator));
            node->set_action(std::move(action));
            return node;
        };
        auto submenu = [](const char* id, const char* text, std::vector<std::shared_ptr<MenuNode>> children) {
            auto node = MenuNode::create(MenuKind::Submenu, id);
            node->set_text(text);
            node->insert(0, children);
            return node;
        };
        auto separator = [this] { return MenuNode::create(MenuKind::Separator, generated_id("separator-")); };
        auto editing = [this](WORD key, bool shift) {
            return [this, key, shift](MenuNode&, const MenuActivation& where) {
                if (HWND window = window_for(where)) press_keys(window, key, shift);
            };
        };
        AppHandle app = app_;
        auto menu = MenuNode::create(MenuKind::Menu, generated_id("default-menu-"));
        menu->insert(
            0, {
                   submenu("file", "File",
                           {item("quit", "Quit", "<Control>q",
                                 [app](MenuNode&, const MenuActivation&) {
                                     // The normal way out, so the server is stopped too.
                                     app.request_exit(0);
                                 })}),
                   submenu("edit", "Edit",
                           {item("undo", "Undo", "<Control>z", editing('Z', false)),
                            item("redo", "Redo", "<Control><Shift>z", editing('Z', true)), separator(),
                            item("cut", "Cut", "<Control>x", editing('X', false)),
                            item("copy", "Copy", "<Control>c", editing('C', false)),
                            item("paste", "Paste", "<Control>v", editing('V', false)), separator(),
                            item("select-all", "Select All", "<Control>a", editing('A', false))}),
                   submenu("window", "Window",
                           {item("minimize", "Minimize", "<Control>m",
                                 [this](MenuNode&, const MenuActivation& where) {
                                     if (HWND window = window_for(where)) ::ShowWindow(window, SW_MINIMIZE);
                                 }),
                            item("maximize", "Maximize", nullptr,
                                 [this](MenuNode&, const MenuActivation& where) {
                                     if (HWND window = window_for(where))
                                         ::ShowWindow(window, ::IsZoomed(window) ? SW_RESTORE : SW_MAXIMIZE);
                                 })}),
               });
        return Json{{"rid", hand_out<MenuResource>(call, menu)}, {"id", menu->id()}};
    }

    static void press_keys(HWND window, WORD key, bool shift) {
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
    HWND window_for(const MenuActivation& where) const {
        if (!where.window_label.empty())
            if (HWND window = windows_.find(where.window_label)) return window;
        const HWND foreground = ::GetForegroundWindow();
        for (const auto& [label, window] : windows_.all())
            if (window == foreground) return window;
        return nullptr;
    }

    BridgeResult put_items(const Call& call, std::optional<std::size_t> position) {
        auto menu = container(call);
        if (!menu) return menu.error();
        auto listed = objects_.items(call);
        if (!listed) return listed.error();
        for (const auto& item : *listed)
            if (auto why = (*menu)->refuse_child(*item)) return invalid_argument(call.key, *why);
        const std::size_t count = (*menu)->children().size();
        if (!position) {
            auto wanted = argument<std::int64_t>(call, "position");
            if (!wanted) return wanted.error();
            if (auto why = refuse_position(*wanted, count)) return invalid_argument(call.key, *why);
            position = std::size_t(*wanted);
        }
        (*menu)->insert(std::min(*position, count), *listed);
        return Json(nullptr);
    }

    BridgeResult menu_append(const Call& call) { return put_items(call, std::numeric_limits<std::size_t>::max()); }
    BridgeResult menu_prepend(const Call& call) { return put_items(call, 0); }
    BridgeResult menu_insert(const Call& call) { return put_items(call, std::nullopt); }

    BridgeResult menu_remove(const Call& call) {
        auto menu = container(call);
        if (!menu) return menu.error();
        auto item = node(call, "item");
        if (!item) return item.error();
        if (!(*menu)->remove(**item)) return invalid_argument(call.key, "the item is not in this menu");
        return Json(nullptr);
    }

    BridgeResult menu_remove_at(const Call& call) {
        auto menu = container(call);
        if (!menu) return menu.error();
        auto position = argument<std::int64_t>(call, "position");
        if (!position) return position.error();
        if (*position < 0) return Json(nullptr);
        auto removed = (*menu)->remove_at(std::size_t(*position));
        if (!removed) return Json(nullptr);
        return hand_out<MenuResource>(call, removed);
    }

    BridgeResult menu_items(const Call& call) {
        auto menu = container(call);
        if (!menu) return menu.error();
        Json listed = Json::array();
        for (const auto& item : (*menu)->children())
            listed.push_back(Json{{"rid", hand_out<MenuResource>(call, item)},
                                  {"id", item->id()},
                                  {"kind", menu_kind_name(item->kind())}});
        return listed;
    }

    BridgeResult menu_get(const Call& call) {
        auto menu = container(call);
        if (!menu) return menu.error();
        auto id = argument<std::string>(call, "id");
        if (!id) return id.error();
        auto found = (*menu)->find(*id);
        if (!found) return Json(nullptr);
        return hand_out<MenuResource>(call, found);
    }

    // Win32's pop-up runs its own loop until the user chooses or dismisses,
    // so the page's answer comes after that, as on Linux it comes at once:
    // the choice reaches the page as a menu event either way.
    BridgeResult menu_popup(const Call& call) {
        auto menu = container(call);
        if (!menu) return menu.error();
        BridgeError error{BridgeError::Kind::Invalid, {}};
        auto window = named_window(call, "window", error);
        if (!window) return error;
        POINT at{};
        if (auto point = call.args.find("at"); point != call.args.end() && !point->is_null()) {
            if (!point->is_object() || !point->contains("x") || !point->contains("y") || !(*point)["x"].is_number() ||
                !(*point)["y"].is_number())
                return invalid_argument(call.key, "argument \"at\" must be {x, y}");
            auto coordinate = [](const Json& value) { return LONG(std::clamp(value.get<double>(), -1e6, 1e6)); };
            // Relative to the web view, which fills the client area.
            at = POINT{coordinate((*point)["x"]), coordinate((*point)["y"])};
            ::ClientToScreen(window->second, &at);
        } else {
            ::GetCursorPos(&at);
        }
        if (!::IsWindowVisible(window->second))
            return failed(call.key.text() + ": the window \"" + window->first + "\" is not shown");
        // Shown after this call has answered: a page waits for nothing.
        std::shared_ptr<MenuNode> shown = *menu;
        std::string label = window->first;
        HWND owner = window->second;
        app_.dispatch([shown, label, owner, at] {
            if (!::IsWindow(owner)) return;
            if (auto chosen = track_menu(*shown, owner, at)) chosen->activate(MenuActivation{label});
        });
        return Json(nullptr);
    }

    Arg<std::shared_ptr<MenuNode>> node_if(const Call& call, std::optional<std::string> (*refuse)(const MenuNode&)) {
        auto item = node(call);
        if (!item) return item;
        if (auto why = refuse(**item)) return invalid_argument(call.key, *why);
        return item;
    }
    Arg<std::shared_ptr<MenuNode>> with_text(const Call& call) { return node_if(call, refuse_text); }
    Arg<std::shared_ptr<MenuNode>> check_item(const Call& call) { return node_if(call, refuse_check_mark); }

    BridgeResult menu_text(const Call& call) {
        auto item = with_text(call);
        if (!item) return item.error();
        return (*item)->text();
    }

    template <class T, void (MenuNode::*Set)(T)>
    BridgeResult set_item(const Call& call, Arg<std::shared_ptr<MenuNode>> item, const char* name) {
        if (!item) return item.error();
        auto value = argument<std::decay_t<T>>(call, name);
        if (!value) return value.error();
        ((**item).*Set)(std::move(*value));
        return Json(nullptr);
    }

    BridgeResult menu_set_text(const Call& call) {
        return set_item<std::string, &MenuNode::set_text>(call, with_text(call), "text");
    }

    BridgeResult menu_is_enabled(const Call& call) {
        auto item = with_text(call);
        if (!item) return item.error();
        return (*item)->enabled();
    }

    BridgeResult menu_set_enabled(const Call& call) {
        return set_item<bool, &MenuNode::set_enabled>(call, with_text(call), "enabled");
    }

    BridgeResult menu_is_checked(const Call& call) {
        auto item = check_item(call);
        if (!item) return item.error();
        return (*item)->checked();
    }

    BridgeResult menu_set_checked(const Call& call) {
        return set_item<bool, &MenuNode::set_checked>(call, check_item(call), "checked");
    }

    BridgeResult menu_set_accelerator(const Call& call) {
        auto item = node_if(call, refuse_accelerator);
        if (!item) return item.error();
        auto accelerator = optional_argument<std::string>(call, "accelerator");
        if (!accelerator) return accelerator.error();
        if (*accelerator && !is_accelerator(**accelerator))
            return invalid_argument(call.key, not_an_accelerator(**accelerator));
        (*item)->set_accelerator(*accelerator);
        return Json(nullptr);
    }

    BridgeResult menu_set_icon(const Call& call) {
        auto item = node_if(call, refuse_icon);
        if (!item) return item.error();
        auto icon = image_or_none(call, "icon");
        if (!icon) return icon.error();
        (*item)->set_icon(*icon);
        return Json(nullptr);
    }

    Arg<std::shared_ptr<MenuNode>> whole_menu(const Call& call) { return node_if(call, refuse_menu_bar); }

    Json previous(const Call& call, const std::shared_ptr<MenuNode>& menu) {
        if (!menu) return nullptr;
        return hand_out<MenuResource>(call, menu);
    }

    // Windows has no global menu bar: the application menu is the menu bar
    // of every window.
    BridgeResult menu_set_as_app_menu(const Call& call) {
        auto menu = whole_menu(call);
        if (!menu) return menu.error();
        auto before = app_menu_;
        app_menu_ = *menu;
        for (const auto& [label, window] : windows_.all()) install_menu_bar(label, window, app_menu_);
        return previous(call, before);
    }

    BridgeResult menu_set_as_window_menu(const Call& call) {
        auto menu = whole_menu(call);
        if (!menu) return menu.error();
        BridgeError error{BridgeError::Kind::Invalid, {}};
        auto window = named_window(call, "window", error);
        if (!window) return error;
        std::shared_ptr<MenuNode> before;
        if (auto bar = bars_.find(window->second); bar != bars_.end()) before = bar->second.menu;
        install_menu_bar(window->first, window->second, *menu);
        return previous(call, before);
    }

    // The bar is drawn from the tree and drawn again whenever the tree
    // changes; the window's commands reach it through a subclass.
    void install_menu_bar(const std::string& label, HWND window, const std::shared_ptr<MenuNode>& menu) {
        auto& bar = bars_[window];
        if (bar.menu && bar.listening) bar.menu->unlisten(bar.listening);
        bar.menu = menu;
        bar.listening = menu->listen([this, window](MenuNode&, MenuNode::Change) { redraw_bar(window); });
        redraw_bar(window);
        ::SetWindowSubclass(window, menu_bar_proc, reinterpret_cast<UINT_PTR>(this),
                            reinterpret_cast<DWORD_PTR>(new std::string(label)));
    }

    void redraw_bar(HWND window) {
        auto found = bars_.find(window);
        if (found == bars_.end() || !::IsWindow(window)) return;
        auto drawn = draw_menu(*found->second.menu, true);
        ::SetMenu(window, drawn->menu);
        ::DrawMenuBar(window);
        found->second.drawn = std::move(drawn);  // the old drawing goes once the new one is in place
    }

    static LRESULT CALLBACK menu_bar_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                          DWORD_PTR data) {
        auto* self = reinterpret_cast<MenuFacility*>(id);
        auto* label = reinterpret_cast<std::string*>(data);
        if (message == WM_COMMAND && HIWORD(wparam) == 0 && lparam == 0) {
            if (auto bar = self->bars_.find(window); bar != self->bars_.end() && bar->second.drawn)
                if (auto chosen = bar->second.drawn->command(LOWORD(wparam))) {
                    chosen->activate(MenuActivation{*label});
                    return 0;
                }
        }
        if (message == WM_NCDESTROY) {
            ::RemoveWindowSubclass(window, menu_bar_proc, id);
            if (auto bar = self->bars_.find(window); bar != self->bars_.end()) {
                if (bar->second.menu) bar->second.menu->unlisten(bar->second.listening);
                // Windows destroys the menu of a window it destroys.
                if (bar->second.drawn) bar->second.drawn->menu = nullptr;
                self->bars_.erase(bar);
            }
            delete label;
        }
        return ::DefSubclassProc(window, message, wparam, lparam);
    }

    // -- tray -----------------------------------------------------------------------------
    void provide_trays() {
        on("tray", "create", &MenuFacility::tray_create);
        on("tray", "getById", &MenuFacility::tray_get_by_id);
        on("tray", "removeById", &MenuFacility::tray_remove_by_id);
        on("tray", "setIcon", &MenuFacility::tray_set_icon);
        on("tray", "setMenu", &MenuFacility::tray_set_menu);
        on("tray", "setTooltip", &MenuFacility::tray_set_tooltip);
        on("tray", "setTitle", &MenuFacility::tray_set_title);
        on("tray", "setVisible", &MenuFacility::tray_set_visible);
        on("tray", "setTempDirPath", &MenuFacility::tray_set_temp_dir_path);
        on("tray", "setShowMenuOnLeftClick", &MenuFacility::tray_set_show_menu_on_left_click);
        // macOS draws template icons in the menu bar's own colours.
        for (const char* operation : {"setIconAsTemplate", "setIconWithAsTemplate"})
            bridge_.provide("tray", operation,
                            [](const Call& call, Reply reply) { reply(unsupported_here(call.key)); });
    }

    BridgeResult tray_create(const Call& call) {
        // The application's own icon is owned by a hidden window of class
        // "OrvantaTray" named by its id; its id is taken too.
        auto options = read_tray_options(objects_, bridge_.events(), call, [](const std::string& id) {
            return PageTrayIcon::find(id) || ::FindWindowW(L"OrvantaTray", wide(id).c_str());
        });
        if (!options) return options.error();
        const std::string name = options->id;
        auto created = PageTrayIcon::create(std::move(*options));
        if (!created) return failed(call.key.text() + ": " + created.error().message);
        page_trays_.add(name);
        return Json{{"rid", hand_out<TrayResource>(call, *created)}, {"id", name}};
    }

    std::shared_ptr<PageTrayIcon> page_icon(const std::string& id) {
        if (!page_trays_.contains(id)) return nullptr;
        auto icon = PageTrayIcon::find(id);
        if (!icon) page_trays_.forget(id);
        return icon;
    }

    BridgeResult tray_get_by_id(const Call& call) {
        auto id = argument<std::string>(call, "id");
        if (!id) return id.error();
        auto icon = page_icon(*id);
        if (!icon) return Json(nullptr);
        return hand_out<TrayResource>(call, icon);
    }

    BridgeResult tray_remove_by_id(const Call& call) {
        auto id = argument<std::string>(call, "id");
        if (!id) return id.error();
        auto icon = page_icon(*id);
        if (!icon) return false;
        icon->remove();
        page_trays_.forget(*id);
        return true;
    }

    BridgeResult tray_set_icon(const Call& call) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto image = image_or_none(call, "icon");
        if (!image) return image.error();
        (*icon)->set_icon(*image);
        return Json(nullptr);
    }

    BridgeResult tray_set_menu(const Call& call) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto menu = tray_menu_or_none(objects_, call);
        if (!menu) return menu.error();
        (*icon)->set_menu(*menu);
        return Json(nullptr);
    }

    template <void (PageTrayIcon::*Set)(std::optional<std::string>)>
    BridgeResult tray_set_text(const Call& call, const char* name) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto text = optional_argument<std::string>(call, name);
        if (!text) return text.error();
        ((**icon).*Set)(*text);
        return Json(nullptr);
    }

    BridgeResult tray_set_tooltip(const Call& call) {
        return tray_set_text<&PageTrayIcon::set_tooltip>(call, "tooltip");
    }
    BridgeResult tray_set_title(const Call& call) { return tray_set_text<&PageTrayIcon::set_title>(call, "title"); }

    BridgeResult tray_set_visible(const Call& call) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto visible = argument<bool>(call, "visible");
        if (!visible) return visible.error();
        (*icon)->set_visible(*visible);
        return Json(nullptr);
    }

    // The icon goes to the notification area as a handle; no icon file is
    // ever written, so the folder is only recorded.
    BridgeResult tray_set_temp_dir_path(const Call& call) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto path = optional_argument<std::string>(call, "path");
        if (!path) return path.error();
        page_trays_.set_temp_dir((*icon)->id(), *path);
        return Json(nullptr);
    }

    BridgeResult tray_set_show_menu_on_left_click(const Call& call) {
        auto icon = tray(call);
        if (!icon) return icon.error();
        auto value = argument<bool>(call, "value");
        if (!value) return value.error();
        (*icon)->set_menu_on_left_click(*value);
        return Json(nullptr);
    }

    Bridge& bridge_;
    PageObjects objects_;
    AppHandle app_;
    Win32Windows windows_;
    std::shared_ptr<MenuNode> app_menu_;
    std::map<HWND, MenuBar> bars_;
    PageTrays page_trays_;
};

}  // namespace

void provide_menu_operations(Bridge& bridge, const AppHandle& app, Win32Windows windows) {
    // Lives as long as the bridge, which lives as long as the process.
    auto* facility = new MenuFacility(bridge, app, std::move(windows));
    facility->provide();
}

void remove_page_tray_icons() { PageTrayIcon::remove_all(); }

}  // namespace orvanta::shell::win32
