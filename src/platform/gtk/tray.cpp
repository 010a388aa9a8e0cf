// Notification-area icons on Linux.
//
// Desktops that follow the StatusNotifierItem protocol (KDE, GNOME with the
// AppIndicator extension, XFCE's and LXQt's panels, ...) get each item and its
// menu exported over D-Bus by hand. The indicator library would do it for us
// but never passes a left click on: Activate is exactly that click. While no
// StatusNotifierWatcher is on the bus (or there is no bus at all) an icon is
// an XEmbed tray icon instead, and it moves over when a watcher turns up.
//
// Hosts look an item up by its bus name at the fixed path /StatusNotifierItem,
// so every icon after the application's own gets a bus connection of its own:
// each is then a complete item under its own name, which every host
// understands, and taking one down is just dropping its name.
#include "platform/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/gtk/activation.hpp"
#include "platform/gtk/app_icon.hpp"
#include "platform/gtk/dbusmenu_exporter.hpp"
#include "platform/gtk/menu_gtk.hpp"
#include "platform/gtk/status_notifier_item.hpp"
#include "platform/gtk/tray_link.hpp"
#include "platform/gtk/xembed_tray_icon.hpp"
#include "shell/rgba.hpp"

namespace orvanta::shell {

namespace {

// Every icon that is up, by id. Never destroyed: icons live until they are
// removed or the process ends.
std::map<std::string, std::shared_ptr<TrayIcon>>& icons() {
    static auto* up = new std::map<std::string, std::shared_ptr<TrayIcon>>();
    return *up;
}

int next_serial() {
    static int last = 0;
    return ++last;
}

}  // namespace

// One icon: its options, and which way of showing it is in use.
struct TrayIcon::State : std::enable_shared_from_this<TrayIcon::State> {
    Options options;
    TrayArtwork artwork;
    std::string activation_token;  // from the panel, for its next click
    bool own_connection = true;
    bool visible = true;
    bool removed = false;

    GDBusConnection* bus = nullptr;
    std::unique_ptr<StatusNotifierItem> item;
    std::unique_ptr<DbusMenuExporter> menu;
    std::unique_ptr<XEmbedTrayIcon> fallback;

    // The parts call back only while the icon lives (their callbacks hold it).
    TrayLink link() {
        TrayLink link;
        link.options = &options;
        link.artwork = &artwork;
        link.activation_token = &activation_token;
        link.owner = weak_from_this();
        link.removed = [this] { return removed; };
        link.pointer = [this](const PointerEvent& event) {
            if (options.on_pointer) options.on_pointer(event);
        };
        link.open_menu = [this](const PopupPlace& place) {
            if (options.menu) popup_menu(options.menu, place);
        };
        return link;
    }

    void start() {
        item = std::make_unique<StatusNotifierItem>(link(), [this] { update_fallback(); });
        menu = std::make_unique<DbusMenuExporter>(link());
        fallback = std::make_unique<XEmbedTrayIcon>(link());
        menu->follow();
        connect_bus();
        if (!bus || !export_objects()) {
            update_fallback();
            return;
        }
        item->start("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(next_serial()));
    }

    // Without a session bus there is only the XEmbed icon, without a word.
    void connect_bus() {
        if (!own_connection) {
            bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            return;
        }
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!address) return;
        bus =
            g_dbus_connection_new_for_address_sync(address,
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        g_free(address);
    }

    // Both objects or neither: an item whose menu is missing would be worse
    // than the XEmbed icon.
    bool export_objects() {
        if (item->export_on(bus) && menu->export_on(bus)) return true;
        item->close();
        menu->unexport();
        return false;
    }

    // The XEmbed icon is shown while no watcher has the item: none on the
    // bus, or it said no. XEmbed is an X11 protocol: a Wayland session has
    // no tray to embed in (GTK only complains), so there the item simply
    // waits for a watcher.
    void update_fallback() {
        if (visible && !removed && !item->registered() && !item->awaiting_watcher() && !on_wayland())
            fallback->show();
        else fallback->hide();
    }

    void remove() {
        if (removed) return;
        removed = true;
        menu->stop();
        fallback->hide();
        item->close();
        menu->unexport();
        if (bus) {
            // Closing our own connection drops the item's name on the bus,
            // which is how hosts learn that an item is gone.
            if (own_connection) g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
            g_object_unref(bus);
            bus = nullptr;
        }
    }
};

// -- TrayIcon -------------------------------------------------------------------

TrayIcon::TrayIcon(std::shared_ptr<State> state) : state_(std::move(state)) {}

TrayIcon::~TrayIcon() { state_->remove(); }

Result<std::shared_ptr<TrayIcon>> TrayIcon::create(Options options, bool own_connection, TrayArtwork artwork) {
    if (icons().contains(options.id)) return Error{"a tray icon with the id \"" + options.id + "\" exists already"};
    auto state = std::make_shared<State>();
    state->options = std::move(options);
    state->artwork = std::move(artwork);
    state->own_connection = own_connection;
    std::shared_ptr<TrayIcon> icon(new TrayIcon(state));
    icons()[state->options.id] = icon;
    state->start();
    return icon;
}

std::shared_ptr<TrayIcon> TrayIcon::find(const std::string& id) {
    auto found = icons().find(id);
    return found == icons().end() ? nullptr : found->second;
}

const std::string& TrayIcon::id() const { return state_->options.id; }

bool TrayIcon::removed() const { return state_->removed; }

void TrayIcon::set_icon(std::shared_ptr<const Image> icon) {
    if (state_->removed) return;
    state_->options.icon = std::move(icon);
    state_->artwork = {};  // the application's name and sizes would show the old image
    state_->fallback->refresh();
    state_->item->emit("NewIcon");
}

void TrayIcon::set_menu(std::shared_ptr<MenuNode> menu) {
    State& state = *state_;
    if (state.removed) return;
    const bool had_menu = bool(state.options.menu);
    state.options.menu = std::move(menu);
    state.menu->menu_replaced();
    if (had_menu != bool(state.options.menu) && state.options.menu_on_left_click)
        state.item->emit("NewStatus", g_variant_new("(s)", "Active"));  // ItemIsMenu changed
}

void TrayIcon::set_tooltip(std::optional<std::string> tooltip) {
    if (state_->removed) return;
    state_->options.tooltip = std::move(tooltip);
    state_->fallback->refresh();
    state_->item->emit("NewToolTip");
}

void TrayIcon::set_title(std::optional<std::string> title) {
    if (state_->removed) return;
    state_->options.title = std::move(title);
    state_->fallback->refresh();
    state_->item->emit("NewTitle");
}

void TrayIcon::set_visible(bool visible) {
    State& state = *state_;
    if (state.removed || state.visible == visible) return;
    state.visible = visible;
    if (visible) {
        state.item->publish();
    } else {
        state.item->withdraw();
    }
    state.update_fallback();
}

void TrayIcon::set_menu_on_left_click(bool value) {
    if (state_->removed || state_->options.menu_on_left_click == value) return;
    state_->options.menu_on_left_click = value;
    // ItemIsMenu has no change signal of its own; hosts read every property
    // again when the status is announced.
    state_->item->emit("NewStatus", g_variant_new("(s)", "Active"));
}

void TrayIcon::remove() {
    if (state_->removed) return;
    auto keep = icons()[state_->options.id];  // may be the last reference
    icons().erase(state_->options.id);
    state_->remove();
}

// -- the application's own icon -------------------------------------------------

Result<> create_tray(const AppHandle& app, TrayIconSpec spec) {
    std::vector<std::shared_ptr<MenuNode>> items;
    for (const auto& entry : spec.menu) {
        auto item = MenuNode::create(MenuKind::Item, entry.id);
        item->set_text(entry.text);
        item->set_enabled(entry.enabled);
        if (entry.accelerator) item->set_accelerator(entry.accelerator);
        item->set_action([app, on_menu_event = spec.on_menu_event](MenuNode& chosen, const MenuActivation&) {
            if (on_menu_event) on_menu_event(app, chosen.id());
        });
        items.push_back(std::move(item));
    }
    auto menu = MenuNode::create(MenuKind::Menu, spec.id);
    menu->insert(0, items);

    TrayIcon::Options options;
    options.id = spec.id;
    const config::WindowIcon* image = spec.image;
    if (image && image->rgba && is_rgba_size(image->size, image->width, image->height))
        options.icon = std::make_shared<const Image>(Image{
            int(image->width), int(image->height), std::vector<std::uint8_t>(image->rgba, image->rgba + image->size)});
    options.menu = std::move(menu);
    // A left click opens the menu, as every icon's does, and also shows the
    // window, so panels must send it rather than open the menu themselves.
    options.menu_on_left_click = true;
    options.left_click_wanted = true;
    options.on_pointer = [app, on_pointer_event = spec.on_pointer_event](const PointerEvent& event) {
        if (on_pointer_event) on_pointer_event(app, event);
    };
    // Panels draw the icon from 16 to 64 pixels and at 2x: the theme's when
    // the application is installed, else the nearest of these sizes (the
    // built-in 32x32 image when even they are missing).
    TrayArtwork artwork;
    if (image) {
        const std::string& identifier = app.context().settings.identifier;
        if (installed_icon_exists(identifier)) artwork.icon_name = identifier;
        artwork.sizes = application_icon_images({16, 24, 32, 48, 64});
    }
    // On the application's shared connection: the first item of the process.
    auto icon = TrayIcon::create(std::move(options), /*own_connection=*/false, std::move(artwork));
    if (!icon) return icon.error();
    return {};
}

}  // namespace orvanta::shell
