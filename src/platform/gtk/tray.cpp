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

#include "platform/gtk/menu_gtk.hpp"
#include "shell/rgba.hpp"

namespace orvanta::shell {

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* menu_interface = "com.canonical.dbusmenu";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

constexpr const char* introspection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";
GDBusNodeInfo* interfaces() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    return node;
}

// Every icon that is up, by id. Never destroyed: icons live until they are
// removed or the process ends.
std::map<std::string, std::shared_ptr<TrayIcon>>& icons() {
    static auto* up = new std::map<std::string, std::shared_ptr<TrayIcon>>();
    return *up;
}

std::optional<PointerButton> button_of(guint button) {
    switch (button) {
    case 1: return PointerButton::Left;
    case 2: return PointerButton::Middle;
    case 3: return PointerButton::Right;
    default: return std::nullopt;
    }
}

// dbusmenu treats "_" as the mnemonic marker; the texts here have none.
std::string menu_label(const std::string& text) {
    std::string label;
    for (char c : text) {
        if (c == '_') label += '_';
        label += c;
    }
    return label;
}

GVariant* shortcut_of(const std::string& accelerator) {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
    if (!parse_accelerator(accelerator, &key, &modifiers)) return nullptr;
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    if (modifiers & GDK_CONTROL_MASK) g_variant_builder_add(&keys, "s", "Control");
    if (modifiers & GDK_MOD1_MASK) g_variant_builder_add(&keys, "s", "Alt");
    if (modifiers & GDK_SHIFT_MASK) g_variant_builder_add(&keys, "s", "Shift");
    if (modifiers & (GDK_SUPER_MASK | GDK_MOD4_MASK)) g_variant_builder_add(&keys, "s", "Super");
    const char* name = gdk_keyval_name(key);
    g_variant_builder_add(&keys, "s", name ? name : "");
    GVariantBuilder combinations;
    g_variant_builder_init(&combinations, G_VARIANT_TYPE("aas"));
    g_variant_builder_add_value(&combinations, g_variant_builder_end(&keys));
    return g_variant_builder_end(&combinations);
}

GVariant* png_of(const Image& image) {
    GdkPixbuf* pixbuf = pixbuf_from_image(image);
    if (!pixbuf) return nullptr;
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    if (!saved) return nullptr;
    return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, buffer, size, TRUE, g_free, buffer);
}

GdkPixbuf* empty_pixbuf() {
    // GtkStatusIcon needs something to embed.
    GdkPixbuf* empty = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
    gdk_pixbuf_fill(empty, 0);
    return empty;
}

int next_serial() {
    static int last = 0;
    return ++last;
}

}  // namespace

struct TrayIcon::State : std::enable_shared_from_this<TrayIcon::State> {
    Options options;
    bool own_connection = true;
    bool visible = true;
    bool removed = false;
    std::string service_name;

    GDBusConnection* bus = nullptr;
    guint item_object = 0;
    guint menu_object = 0;
    guint name_owner = 0;
    guint watcher_watch = 0;
    bool name_owned = false;
    bool watcher_present = false;
    bool registered = false;
    bool refused = false;  // the watcher turned our registration down

    GtkStatusIcon* fallback = nullptr;
    // The button last pressed on the XEmbed icon, until its release: only a
    // release that ends a press on the icon, over the icon, is a click.
    std::optional<guint> pressed_button;
    std::uint64_t menu_token = 0;
    guint32 revision = 1;

    // Callbacks from GLib carry a weak reference, so that one arriving after
    // the icon is gone finds nothing instead of freed memory.
    using Guard = std::weak_ptr<State>;
    gpointer guard() { return new Guard(weak_from_this()); }
    static void free_guard(gpointer data) { delete static_cast<Guard*>(data); }
    static void free_guard_closure(gpointer data, GClosure*) { free_guard(data); }
    static std::shared_ptr<State> live(gpointer data) {
        auto state = static_cast<Guard*>(data)->lock();
        return state && !state->removed ? state : nullptr;
    }

    void start() {
        follow_menu();
        if (interfaces()) connect_bus();
        if (!bus || !export_objects()) {
            update_fallback();
            return;
        }
        service_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(next_serial());
        publish();
        watcher_watch = g_bus_watch_name_on_connection(bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                       on_watcher_appeared, on_watcher_vanished, guard(), free_guard);
    }

    // Without a session bus there is only the XEmbed icon, without a word.
    void connect_bus() {
        if (!own_connection) {
            bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            return;
        }
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!address) return;
        bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
    }

    void remove() {
        if (removed) return;
        removed = true;
        if (options.menu && menu_token) options.menu->unlisten(menu_token);
        menu_token = 0;
        hide_fallback();
        withdraw();
        if (watcher_watch) g_bus_unwatch_name(watcher_watch);
        watcher_watch = 0;
        if (bus) {
            if (item_object) g_dbus_connection_unregister_object(bus, item_object);
            if (menu_object) g_dbus_connection_unregister_object(bus, menu_object);
            // Closing our own connection drops the item's name on the bus,
            // which is how hosts learn that an item is gone.
            if (own_connection) g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
            g_object_unref(bus);
            bus = nullptr;
        }
        item_object = menu_object = 0;
    }

    void pointer(const PointerEvent& event) {
        if (options.on_pointer) options.on_pointer(event);
    }

    void open_menu(const PopupPlace& place) {
        if (options.menu) popup_menu(options.menu, place);
    }

    // -- the item in the notification area ------------------------------------
    void publish() {
        if (!bus || name_owner) return;
        name_owner = g_bus_own_name_on_connection(bus, service_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  on_name_acquired, on_name_lost, guard(), free_guard);
    }

    void withdraw() {
        if (name_owner) g_bus_unown_name(name_owner);
        name_owner = 0;
        name_owned = false;
        registered = false;
    }

    void try_register() {
        if (!bus || !name_owned || !watcher_present || !visible || removed) return;
        g_dbus_connection_call(bus, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", service_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               nullptr, on_registered, guard());
    }

    static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
        if (auto self = live(data)) {
            self->name_owned = true;
            self->try_register();
        }
    }

    static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
        if (auto self = live(data)) {
            self->name_owned = false;
            self->registered = false;
            self->update_fallback();
        }
    }

    static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        if (auto self = live(data)) {
            self->watcher_present = true;
            self->refused = false;
            self->try_register();
        }
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        if (auto self = live(data)) {
            self->watcher_present = false;
            self->registered = false;
            self->update_fallback();
        }
    }

    static void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        auto self = live(data);
        free_guard(data);
        if (reply) g_variant_unref(reply);
        if (!self) return;
        self->registered = reply && self->name_owned && self->visible;
        self->refused = !reply;  // a watcher that refuses us: stay visible the old way
        self->update_fallback();
    }

    // -- XEmbed fallback ------------------------------------------------------
    // Shown while no watcher has the item: none on the bus, or it said no.
    void update_fallback() {
        const bool waiting_for_watcher = bus && watcher_present && !refused;
        if (visible && !removed && !registered && !waiting_for_watcher)
            show_fallback();
        else
            hide_fallback();
    }

    GdkPixbuf* fallback_pixbuf() const {
        if (options.icon)
            if (GdkPixbuf* pixbuf = pixbuf_from_image(*options.icon)) return pixbuf;
        return empty_pixbuf();
    }

    void show_fallback() {
        if (fallback) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GdkPixbuf* pixbuf = fallback_pixbuf();
        fallback = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        gtk_status_icon_set_title(fallback, options.title.value_or("").c_str());
        if (options.tooltip) gtk_status_icon_set_tooltip_text(fallback, options.tooltip->c_str());
        g_signal_connect_data(fallback, "button-press-event", G_CALLBACK(on_fallback_press), guard(),
                              free_guard_closure, GConnectFlags(0));
        g_signal_connect_data(fallback, "button-release-event", G_CALLBACK(on_fallback_release), guard(),
                              free_guard_closure, GConnectFlags(0));
        gtk_status_icon_set_visible(fallback, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    void hide_fallback() {
        if (!fallback) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(fallback, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(fallback);
        fallback = nullptr;
    }

    void refresh_fallback() {
        if (!fallback) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GdkPixbuf* pixbuf = fallback_pixbuf();
        gtk_status_icon_set_from_pixbuf(fallback, pixbuf);
        g_object_unref(pixbuf);
        gtk_status_icon_set_title(fallback, options.title.value_or("").c_str());
        gtk_status_icon_set_tooltip_text(fallback, options.tooltip ? options.tooltip->c_str() : nullptr);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    static gboolean on_fallback_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
        auto self = live(data);
        if (!self) return TRUE;
        if (auto button = button_of(event->button)) {
            if (event->type == GDK_2BUTTON_PRESS)
                self->pointer({PointerEvent::Kind::DoubleClick, *button});
            else if (event->type == GDK_BUTTON_PRESS) {
                self->pressed_button = event->button;
                self->pointer({PointerEvent::Kind::Click, *button, ButtonState::Pressed});
            }
        }
        return TRUE;
    }

    // The release of a press on the icon comes to the icon wherever the
    // pointer is then (the press grabbed the pointer for it).
    static bool over_icon(const GdkEventButton* event) {
        if (!event->window) return false;
        return event->x >= 0 && event->y >= 0 && event->x < gdk_window_get_width(event->window) &&
               event->y < gdk_window_get_height(event->window);
    }

    static gboolean on_fallback_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
        auto self = live(data);
        if (!self) return TRUE;
        const bool pressed_here = self->pressed_button == event->button;
        self->pressed_button.reset();
        // Pressed, dragged away and released: the user changed their mind.
        if (!pressed_here || !over_icon(event)) return TRUE;
        auto button = button_of(event->button);
        if (!button) return TRUE;
        self->pointer({PointerEvent::Kind::Click, *button, ButtonState::Released});
        if (self->removed) return TRUE;  // the handler may have taken the icon down
        if (*button == PointerButton::Right || (*button == PointerButton::Left && self->options.menu_on_left_click))
            self->open_menu(PopupPlace{nullptr, nullptr, std::nullopt, reinterpret_cast<GdkEvent*>(event)});
        return TRUE;
    }

    // -- StatusNotifierItem -----------------------------------------------------
    bool export_objects() {
        static const GDBusInterfaceVTable item_vtable{on_item_call, on_item_property, nullptr, {}};
        static const GDBusInterfaceVTable menu_vtable{on_menu_call, on_menu_property, nullptr, {}};
        item_object = g_dbus_connection_register_object(bus, item_path, interfaces()->interfaces[0], &item_vtable,
                                                        guard(), free_guard, nullptr);
        menu_object = g_dbus_connection_register_object(bus, menu_path, interfaces()->interfaces[1], &menu_vtable,
                                                        guard(), free_guard, nullptr);
        if (item_object && menu_object) return true;
        if (item_object) g_dbus_connection_unregister_object(bus, item_object);
        if (menu_object) g_dbus_connection_unregister_object(bus, menu_object);
        item_object = menu_object = 0;
        return false;
    }

    void emit(const char* path, const char* interface, const char* signal, GVariant* parameters = nullptr) {
        if (!bus || !item_object) {
            if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
            return;
        }
        g_dbus_connection_emit_signal(bus, nullptr, path, interface, signal, parameters, nullptr);
    }

    GVariant* pixmaps() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        const Image* icon = options.icon.get();
        if (icon && is_rgba_size(icon->rgba.size(), icon->width, icon->height)) {
            // The protocol wants ARGB32 in network byte order.
            std::vector<guint8> argb(icon->rgba.size());
            for (std::size_t i = 0; i < argb.size(); i += 4) {
                argb[i] = icon->rgba[i + 3];
                argb[i + 1] = icon->rgba[i];
                argb[i + 2] = icon->rgba[i + 1];
                argb[i + 3] = icon->rgba[i + 2];
            }
            g_variant_builder_add(&list, "(ii@ay)", icon->width, icon->height,
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
        }
        return g_variant_builder_end(&list);
    }

    static GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

    static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                      GError** error, gpointer data) {
        auto self = live(data);
        if (!self) {
            g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the item is gone");
            return nullptr;
        }
        const Options& options = self->options;
        const std::string_view property = name;
        if (property == "Category") return g_variant_new_string("ApplicationStatus");
        if (property == "Id") return g_variant_new_string(options.id.c_str());
        if (property == "Title") return g_variant_new_string(options.title.value_or("").c_str());
        if (property == "Status") return g_variant_new_string("Active");
        if (property == "WindowId") return g_variant_new_int32(0);
        if (property == "IconPixmap") return self->pixmaps();
        if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_pixmaps();
        if (property == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), options.tooltip.value_or("").c_str(), "");
        // Hosts that honour it open the exported menu on a left click themselves.
        if (property == "ItemIsMenu")
            return g_variant_new_boolean(options.menu && options.menu_on_left_click && !options.left_click_wanted);
        if (property == "Menu") return g_variant_new_object_path(menu_path);
        return g_variant_new_string("");  // the icon names: none
    }

    static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        auto self = live(data);
        if (!self) return;
        const std::string_view name = method;
        gint32 x = 0, y = 0;
        if (name == "Activate" || name == "ContextMenu") g_variant_get(parameters, "(ii)", &x, &y);
        if (name == "Activate") {
            self->pointer({PointerEvent::Kind::Click, PointerButton::Left, ButtonState::Released});
            // The menu of a left click, for an item that does not say
            // ItemIsMenu (left_click_wanted) or a host that ignores it.
            if (!self->removed && self->options.menu_on_left_click) self->open_menu_at(x, y);
        } else if (name == "SecondaryActivate") {
            self->pointer({PointerEvent::Kind::Click, PointerButton::Middle, ButtonState::Released});
        } else if (name == "ContextMenu") {
            self->pointer({PointerEvent::Kind::Click, PointerButton::Right, ButtonState::Released});
            if (!self->removed) self->open_menu_at(x, y);
        }
    }

    // For hosts that ask the item to show its own menu instead of drawing the
    // exported one.
    void open_menu_at(gint32 x, gint32 y) { open_menu(PopupPlace{nullptr, nullptr, GdkRectangle{x, y, 1, 1}, nullptr}); }

    // -- the exported menu: items by their numbers, 0 for the root -----------
    std::shared_ptr<MenuNode> node_numbered(gint32 number) const {
        if (!options.menu || number == 0) return nullptr;
        auto found = options.menu->find_number(number);
        return found == options.menu ? nullptr : found;
    }

    bool known(gint32 number) const { return number == 0 || node_numbered(number); }

    gint32 number_of(const MenuNode& node) const { return &node == options.menu.get() ? 0 : node.number(); }

    GVariant* item_properties(gint32 number) const {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        if (number == 0) {
            g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else if (auto node = node_numbered(number)) {
            if (node->kind() == MenuKind::Separator) {
                g_variant_builder_add(&properties, "{sv}", "type", g_variant_new_string("separator"));
            } else {
                g_variant_builder_add(&properties, "{sv}", "label",
                                      g_variant_new_string(menu_label(node->text()).c_str()));
                g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(node->enabled()));
            }
            g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(TRUE));
            if (node->kind() == MenuKind::Submenu)
                g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
            if (node->kind() == MenuKind::Check) {
                g_variant_builder_add(&properties, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
                g_variant_builder_add(&properties, "{sv}", "toggle-state", g_variant_new_int32(node->checked() ? 1 : 0));
            }
            if (node->kind() == MenuKind::Icon && node->icon())
                if (GVariant* png = png_of(*node->icon()))
                    g_variant_builder_add(&properties, "{sv}", "icon-data", png);
            if (node->accelerator())
                if (GVariant* shortcut = shortcut_of(*node->accelerator()))
                    g_variant_builder_add(&properties, "{sv}", "shortcut", shortcut);
        }
        return g_variant_builder_end(&properties);
    }

    GVariant* layout(gint32 number, gint32 depth) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        const MenuNode* node = number == 0 ? options.menu.get() : node_numbered(number).get();
        if (node && node->holds_items() && depth != 0)
            for (const auto& child : node->children())
                g_variant_builder_add(&children, "v", layout(child->number(), depth - 1));
        return g_variant_new("(i@a{sv}@av)", number, item_properties(number), g_variant_builder_end(&children));
    }

    void follow_menu() {
        if (!options.menu) return;
        menu_token = options.menu->listen([this](MenuNode& origin, MenuNode::Change change) {
            if (change == MenuNode::Change::Children) {
                ++revision;
                emit(menu_path, menu_interface, "LayoutUpdated", g_variant_new("(ui)", revision, number_of(origin)));
                return;
            }
            const gint32 number = number_of(origin);
            GVariantBuilder updated;
            g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
            g_variant_builder_add(&updated, "(i@a{sv})", number, item_properties(number));
            emit(menu_path, menu_interface, "ItemsPropertiesUpdated",
                 g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                               g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
        });
    }

    void menu_event(gint32 number, std::string_view event) {
        if (event != "clicked") return;
        if (auto node = node_numbered(number); node && node->can_be_chosen() && node->enabled())
            node->activate(MenuActivation{});
    }

    static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                      GError**, gpointer) {
        const std::string_view property = name;
        if (property == "Version") return g_variant_new_uint32(3);
        if (property == "TextDirection") return g_variant_new_string("ltr");
        if (property == "Status") return g_variant_new_string("normal");
        return g_variant_new_strv(nullptr, 0);  // IconThemePath
    }

    static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto self = live(data);
        if (!self) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                                       "the item is gone");
            return;
        }
        const std::string_view name = method;
        if (name == "GetLayout") {
            gint32 parent = 0, depth = -1;
            g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
            if (!self->known(parent)) {
                g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId",
                                                           "no such menu item");
                return;
            }
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(u@(ia{sv}av))", self->revision, self->layout(parent, depth)));
        } else if (name == "GetGroupProperties") {
            GVariantIter* ids = nullptr;
            g_variant_get(parameters, "(ai@as)", &ids, nullptr);
            GVariantBuilder found;
            g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
            gint32 number;
            while (g_variant_iter_next(ids, "i", &number))
                if (self->known(number))
                    g_variant_builder_add(&found, "(i@a{sv})", number, self->item_properties(number));
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&found)));
        } else if (name == "GetProperty") {
            gint32 number = 0;
            const gchar* property = nullptr;
            g_variant_get(parameters, "(i&s)", &number, &property);
            GVariant* properties = g_variant_ref_sink(self->item_properties(number));
            GVariant* value = g_variant_lookup_value(properties, property, nullptr);
            g_variant_unref(properties);
            if (!value) {
                g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                           "no such property");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (name == "Event") {
            gint32 number = 0;
            const gchar* event_id = nullptr;
            g_variant_get(parameters, "(i&s@vu)", &number, &event_id, nullptr, nullptr);
            std::string event(event_id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            self->menu_event(number, event);
        } else if (name == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            std::vector<std::pair<gint32, std::string>> chosen;
            gint32 number;
            const gchar* event_id;
            while (g_variant_iter_next(events, "(i&svu)", &number, &event_id, nullptr, nullptr)) {
                if (self->known(number)) chosen.emplace_back(number, event_id);
                else g_variant_builder_add(&errors, "i", number);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
            for (const auto& [item, event] : chosen) {
                if (self->removed) break;
                self->menu_event(item, event);
            }
        } else if (name == "AboutToShow") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (name == "AboutToShowGroup") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                          g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }
};

// -- TrayIcon -------------------------------------------------------------------

TrayIcon::TrayIcon(std::shared_ptr<State> state) : state_(std::move(state)) {}

TrayIcon::~TrayIcon() { state_->remove(); }

Result<std::shared_ptr<TrayIcon>> TrayIcon::create(Options options, bool own_connection) {
    if (icons().contains(options.id)) return Error{"a tray icon with the id \"" + options.id + "\" exists already"};
    auto state = std::make_shared<State>();
    state->options = std::move(options);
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
    state_->refresh_fallback();
    state_->emit(item_path, item_interface, "NewIcon");
}

void TrayIcon::set_menu(std::shared_ptr<MenuNode> menu) {
    State& state = *state_;
    if (state.removed) return;
    if (state.options.menu && state.menu_token) state.options.menu->unlisten(state.menu_token);
    state.menu_token = 0;
    const bool had_menu = bool(state.options.menu);
    state.options.menu = std::move(menu);
    state.follow_menu();
    ++state.revision;
    state.emit(menu_path, menu_interface, "LayoutUpdated", g_variant_new("(ui)", state.revision, 0));
    if (had_menu != bool(state.options.menu) && state.options.menu_on_left_click)
        state.emit(item_path, item_interface, "NewStatus", g_variant_new("(s)", "Active"));  // ItemIsMenu changed
}

void TrayIcon::set_tooltip(std::optional<std::string> tooltip) {
    if (state_->removed) return;
    state_->options.tooltip = std::move(tooltip);
    state_->refresh_fallback();
    state_->emit(item_path, item_interface, "NewToolTip");
}

void TrayIcon::set_title(std::optional<std::string> title) {
    if (state_->removed) return;
    state_->options.title = std::move(title);
    state_->refresh_fallback();
    state_->emit(item_path, item_interface, "NewTitle");
}

// Hidden, the item gives up its name, so every host drops it (a "Passive"
// status would only move it into an overflow area on some desktops).
void TrayIcon::set_visible(bool visible) {
    State& state = *state_;
    if (state.removed || state.visible == visible) return;
    state.visible = visible;
    if (visible) {
        state.publish();
    } else {
        state.withdraw();
    }
    state.update_fallback();
}

void TrayIcon::set_menu_on_left_click(bool value) {
    if (state_->removed || state_->options.menu_on_left_click == value) return;
    state_->options.menu_on_left_click = value;
    // ItemIsMenu has no change signal of its own; hosts read every property
    // again when the status is announced.
    state_->emit(item_path, item_interface, "NewStatus", g_variant_new("(s)", "Active"));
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
        options.icon = std::make_shared<const Image>(
            Image{int(image->width), int(image->height), std::vector<std::uint8_t>(image->rgba, image->rgba + image->size)});
    options.menu = std::move(menu);
    // A left click opens the menu, as every icon's does, and also shows the
    // window, so panels must send it rather than open the menu themselves.
    options.menu_on_left_click = true;
    options.left_click_wanted = true;
    options.on_pointer = [app, on_pointer_event = spec.on_pointer_event](const PointerEvent& event) {
        if (on_pointer_event) on_pointer_event(app, event);
    };
    // On the application's shared connection: the first item of the process.
    auto icon = TrayIcon::create(std::move(options), /*own_connection=*/false);
    if (!icon) return icon.error();
    return {};
}

}  // namespace orvanta::shell
