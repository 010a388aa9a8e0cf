// Images, menus and tray icons that pages build. What a page may ask, every
// argument check, every edit of the models and every answer is made here,
// once for all platforms; a backend only draws: it decodes image formats,
// shows menus as bars and pop-ups, and puts icons in the notification area.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/image.hpp"
#include "bridge/menu_model.hpp"
#include "bridge/tray_model.hpp"
#include "shell/shell.hpp"

namespace orvanta::shell {

// A notification-area icon as a backend put it up. A tray icon outlives the
// page that made it (it stays until it is removed or the application ends);
// the page's handle to it goes with the page. UI thread only.
class NativeTrayIcon {
public:
    virtual ~NativeTrayIcon() = default;
    virtual const std::string& id() const = 0;
    virtual bool removed() const = 0;
    virtual void set_icon(std::shared_ptr<const Image> icon) = 0;
    virtual void set_menu(std::shared_ptr<MenuNode> menu) = 0;
    virtual void set_tooltip(std::optional<std::string> tooltip) = 0;
    virtual void set_title(std::optional<std::string> title) = 0;
    virtual void set_visible(bool visible) = 0;
    virtual void set_menu_on_left_click(bool value) = 0;
    // Takes the icon out of the notification area for good and frees its id.
    virtual void remove() = 0;
};

// A point in a window's web view, as pages give it.
struct MenuPoint {
    int x = 0;
    int y = 0;
};

// The toolkit work behind the page's image, menu and tray operations.
// Windows are named by their labels; every callback but decode_image runs
// on the UI thread.
struct MenuToolkit {
    // Encoded image bytes (PNG, JPEG, ICO, ...) to pixels. Any thread.
    std::function<ImageResult<Image>(const std::vector<std::uint8_t>& encoded)> decode_image;
    // Whether the platform's menus understand an accelerator's text.
    AcceleratorCheck is_accelerator;
    std::function<bool(const std::string& window)> has_window;
    std::function<bool(const std::string& window)> window_shown;
    // Shows the menu as a pop-up over a shown window, at a point of its web
    // view or else at the pointer; false when it cannot be shown.
    std::function<bool(const std::shared_ptr<MenuNode>& menu, const std::string& window, std::optional<MenuPoint> at)>
        popup;
    // The menu bar of every window, and of every window made later.
    std::function<void(const std::shared_ptr<MenuNode>& menu)> set_app_menu;
    // The menu bar of one window; answers the one it had before, if any.
    std::function<std::shared_ptr<MenuNode>(const std::string& window, const std::shared_ptr<MenuNode>& menu)>
        set_window_menu;
    // The default menu's items acting on the window they were chosen in (the
    // active one for a tray menu): "undo", "redo", "cut", "copy", "paste",
    // "select-all", "minimize" and "maximize" (which toggles).
    std::function<void(const std::string& command, const MenuActivation& where)> window_command;
    // Puts a page's icon up; fails when the notification area will not have it.
    std::function<Result<std::shared_ptr<NativeTrayIcon>>(TrayOptions options)> create_tray;
    // An icon that is up, by id; nullptr when there is none.
    std::function<std::shared_ptr<NativeTrayIcon>(const std::string& id)> find_tray;
    // Whether an id names an icon that is up, the application's own included.
    std::function<bool(const std::string& id)> tray_id_in_use;
};

// Fills the tray part of a toolkit from an icon class that puts itself up
// (`Icon::create(TrayOptions)`, failing with an Error) and finds the icons
// that are up by id (`Icon::find(id)`).
template <class Icon>
void use_tray_icons(MenuToolkit& toolkit) {
    toolkit.create_tray = [](TrayOptions options) -> Result<std::shared_ptr<NativeTrayIcon>> {
        auto created = Icon::create(std::move(options));
        if (!created) return created.error();
        return std::shared_ptr<NativeTrayIcon>(*created);
    };
    toolkit.find_tray = [](const std::string& id) -> std::shared_ptr<NativeTrayIcon> { return Icon::find(id); };
    toolkit.tray_id_in_use = [](const std::string& id) { return bool(Icon::find(id)); };
}

// Registers the "image", "menu" and "tray" operations. The facility lives as
// long as the bridge, which lives as long as the process.
void provide_menu_facility(Bridge& bridge, const AppHandle& app, MenuToolkit toolkit);

}  // namespace orvanta::shell
