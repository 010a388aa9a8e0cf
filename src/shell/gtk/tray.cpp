// The notification-area icon on Linux.
//
// Desktops that follow the StatusNotifierItem protocol (KDE, GNOME with the
// AppIndicator extension, XFCE's and LXQt's panels, ...) get the item and its
// menu exported over D-Bus by hand. The indicator library would do it for us
// but never passes a left click on: Activate is exactly that click. While no
// StatusNotifierWatcher is on the bus (or there is no bus at all) the icon is
// an XEmbed tray icon instead, and it moves over when a watcher turns up.
#include "shell/gtk/tray.hpp"
#include "shell/gtk/icon.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <memory>

namespace orvanta::shell {

namespace {

// The object paths and names the StatusNotifierItem code uses to meet the host. The menu path is
// both registered on the bus and handed out as the item's Menu property, so the two must stay
// equal.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
// Used as the bus name to watch and, in the registration call, as the interface name too.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

// Both D-Bus interfaces, parsed once by start(). Their order matters: export_objects() takes
// interfaces[0] as the item and interfaces[1] as the menu. GDBus checks calls against these
// signatures before a handler runs, so a method or property added here also needs a branch in the
// matching handler.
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

// One tray icon with two faces: a StatusNotifierItem exported over D-Bus, or a GtkStatusIcon while
// no watcher accepts the item. Clicks and menu choices from either face end in pointer() and
// menu_item_chosen(), which call the handlers of the spec. GLib, GDBus and GTK callbacks hold
// `this` as a raw pointer and are not disconnected, so the object must outlive them. The menu
// entries do not change after construction, which is what lets the D-Bus side number them by
// position.
class TrayIcon {
public:
    TrayIcon(AppHandle app, TrayIconSpec spec) : app_(std::move(app)), spec_(std::move(spec)) {}

    // Builds the menu, then tries the bus. Only an unparsable interface description is an error; a
    // missing bus or a failed export ends in the XEmbed icon and still counts as success.
    Result<> start() {
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
        if (!node) return take_error("cannot describe the tray interfaces", error);
        node_ = node;
        // Built before the bus is tried, because the XEmbed icon pops up this same GTK menu, as
        // does a ContextMenu call.
        menu_ = build_menu();
        // Without a session bus there is only the XEmbed icon, without a word.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // On this path no watcher is watched for, so the XEmbed icon stays for good.
        if (!bus_ || !export_objects()) {
            show_fallback();
            return {};
        }
        // Comes after the export, since the appeared callback sends service_name_, which
        // export_objects() fills in. GDBus also reports the initial state: if nobody owns the
        // watcher name now, the vanished callback runs and shows the XEmbed icon.
        g_bus_watch_name_on_connection(bus_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                       on_watcher_vanished, this, nullptr);
        return {};
    }

private:
    // Frees `error`, so the caller must not touch its pointer afterwards. A null error is accepted
    // and reads "unknown error".
    static Result<> take_error(const std::string& what, GError* error) {
        std::string message = what + ": " + (error ? error->message : "unknown error");
        g_clear_error(&error);
        return Error{message};
    }

    // -- menu items, numbered 1.. in menu order for the D-Bus menu -------------
    const MenuItem* item_by_number(gint32 number) const {
        // The numbers come from bus callers, so both ends are checked. 0 is the root of the D-Bus
        // menu, not an entry. With three entries, 1 to 3 are accepted and 3 gives spec_.menu[2].
        if (number < 1 || static_cast<std::size_t>(number) > spec_.menu.size()) return nullptr;
        return &spec_.menu[static_cast<std::size_t>(number) - 1];
    }

    // Shared end of both menus: the GTK entries and the D-Bus "clicked" event arrive here with the
    // item's id. A spec without a handler is allowed, and the choice is then dropped.
    void menu_item_chosen(const std::string& id) {
        if (spec_.on_menu_event) spec_.on_menu_event(app_, id);
    }

    // Shared end of all clicks, from the XEmbed icon and from the D-Bus methods alike.
    void pointer(PointerEvent event) {
        if (spec_.on_pointer_event) spec_.on_pointer_event(app_, event);
    }

    // Returns a menu the caller owns. It mirrors spec_.menu in order and is shown by this process
    // itself; hosts that draw their own menu read layout() instead.
    GtkWidget* build_menu() {
        GtkWidget* menu = gtk_menu_new();
        for (const auto& item : spec_.menu) {
            GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(entry, item.enabled);
            // The entry carries its own copy of the id, freed with it, so the callback needs only
            // the entry and `this`.
            g_object_set_data_full(G_OBJECT(entry), "orvanta-item", g_strdup(item.id.c_str()), g_free);
            // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can
            // cast.
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer self) {
                                 static_cast<TrayIcon*>(self)->menu_item_chosen(
                                     static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "orvanta-item")));
                             }),
                             this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);
        // A new widget has a floating reference; sinking it makes menu_ a real owner, as no
        // container or attach widget holds the menu.
        g_object_ref_sink(menu);
        return menu;
    }

    // The caller owns the returned reference and must release it, as show_fallback() does once the
    // status icon has taken its own.
    GdkPixbuf* icon_pixbuf() const {
        if (GdkPixbuf* pixbuf = pixbuf_from_icon(spec_.image)) return pixbuf;
        // No image: a fully transparent one, as GtkStatusIcon needs something to embed.
        GdkPixbuf* empty = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
        gdk_pixbuf_fill(empty, 0);
        return empty;
    }

    // -- XEmbed fallback --------------------------------------------------------
    void show_fallback() {
        // Several paths lead here (no bus, a refused registration, a vanished watcher), possibly
        // one after another, so a second call must not make a second icon.
        if (fallback_) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GdkPixbuf* pixbuf = icon_pixbuf();
        fallback_ = gtk_status_icon_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        gtk_status_icon_set_title(fallback_, "");
        // Both press and release are connected because handlers are told of each separately,
        // through ButtonState.
        g_signal_connect(fallback_, "button-press-event", G_CALLBACK(on_fallback_press), this);
        g_signal_connect(fallback_, "button-release-event", G_CALLBACK(on_fallback_release), this);
        gtk_status_icon_set_visible(fallback_, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    // Does nothing when no XEmbed icon exists, so a successful registration can call it without
    // checking.
    void hide_fallback() {
        if (!fallback_) return;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(fallback_, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(fallback_);
        // Cleared so that show_fallback() builds a fresh icon if the watcher goes away later.
        fallback_ = nullptr;
    }

    // Maps X button numbers. Others, such as scroll or side buttons, give nothing and the callers
    // ignore them.
    static std::optional<PointerButton> button_of(guint button) {
        switch (button) {
        case 1: return PointerButton::Left;
        case 2: return PointerButton::Middle;
        case 3: return PointerButton::Right;
        default: return std::nullopt;
        }
    }

    // GDK sends a second ordinary press before GDK_2BUTTON_PRESS, so a handler sees a double click
    // as Pressed, Released, Pressed, DoubleClick, Released. Triple presses match neither branch
    // and are dropped.
    static gboolean on_fallback_press(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        if (auto button = button_of(event->button)) {
            if (event->type == GDK_2BUTTON_PRESS)
                self->pointer({PointerEvent::Kind::DoubleClick, *button});
            else if (event->type == GDK_BUTTON_PRESS)
                self->pointer({PointerEvent::Kind::Click, *button, ButtonState::Pressed});
        }
        // TRUE stops GtkStatusIcon's own handling, which would otherwise emit its "activate" or
        // "popup-menu" signal as well.
        return TRUE;
    }

    // Reports the release first, then opens the menu for the right button, so the handler hears of
    // the click before the menu shows.
    static gboolean on_fallback_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        auto button = button_of(event->button);
        if (!button) return TRUE;
        self->pointer({PointerEvent::Kind::Click, *button, ButtonState::Released});
        // The menu belongs to the right button; the left one shows the window.
        if (*button == PointerButton::Right)
            gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), reinterpret_cast<GdkEvent*>(event));
        return TRUE;
    }

    // -- StatusNotifierItem -----------------------------------------------------
    bool export_objects() {
        // Static because GDBus keeps the pointer to the table rather than a copy; the null entry
        // means that no property can be written.
        static const GDBusInterfaceVTable item_vtable{on_item_call, on_item_property, nullptr, {}};
        static const GDBusInterfaceVTable menu_vtable{on_menu_call, on_menu_property, nullptr, {}};
        if (!g_dbus_connection_register_object(bus_, item_path, node_->interfaces[0], &item_vtable, this, nullptr,
                                               nullptr) ||
            !g_dbus_connection_register_object(bus_, menu_path, node_->interfaces[1], &menu_vtable, this, nullptr,
                                               nullptr))
            return false;
        // Process 4242 gives "org.kde.StatusNotifierItem-4242-1". The ending is fixed, so the name
        // suits one icon per process.
        service_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
        g_bus_own_name_on_connection(bus_, service_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                     nullptr, nullptr);
        return true;
    }

    // Runs for each new owner of the watcher name, so a restarted panel gets the item registered
    // again. The XEmbed icon stays until on_registered() sees a successful answer, so there is no
    // moment without an icon.
    static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        g_dbus_connection_call(bus, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", self->service_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               nullptr, on_registered, self);
    }

    static void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
        if (!reply) {
            self->show_fallback();  // a watcher that refuses us: stay visible the old way
            return;
        }
        g_variant_unref(reply);
        // Only now has the watcher accepted the item; hiding earlier could leave the user with no
        // icon if the call failed.
        self->hide_fallback();
    }

    static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<TrayIcon*>(data)->show_fallback();
    }

    // The icon as a list of (width, height, bytes) with one entry, or an empty list when there is
    // no usable image.
    GVariant* pixmaps() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        const auto* icon = spec_.image;
        // The buffer must be exactly four bytes per pixel, or the loop below would misread it: a
        // 32 by 32 icon needs 4096 bytes. The cast makes the product a size_t.
        if (icon && icon->rgba && icon->size == std::size_t(icon->width) * icon->height * 4) {
            // The protocol wants ARGB32 in network byte order.
            std::vector<guint8> argb(icon->size);
            // Moves alpha from last to first: the RGBA bytes 10 20 30 FF become FF 10 20 30.
            for (std::size_t i = 0; i < icon->size; i += 4) {
                argb[i] = icon->rgba[i + 3];
                argb[i + 1] = icon->rgba[i];
                argb[i + 2] = icon->rgba[i + 1];
                argb[i + 3] = icon->rgba[i + 2];
            }
            // The fixed array copies the bytes, so argb may go out of scope; "@ay" takes over the
            // floating array.
            g_variant_builder_add(&list, "(ii@ay)", icon->width, icon->height,
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
        }
        return g_variant_builder_end(&list);
    }

    // Each answer must have the type declared in the introspection XML. The last line covers
    // string properties only, so a new property of another type needs a branch of its own.
    static GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                      GError**, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        const std::string_view property = name;
        if (property == "Category") return g_variant_new_string("ApplicationStatus");
        if (property == "Id") return g_variant_new_string(self->spec_.id.c_str());
        if (property == "Status") return g_variant_new_string("Active");
        if (property == "WindowId") return g_variant_new_int32(0);
        if (property == "IconPixmap") return self->pixmaps();
        if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap")
            return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
        if (property == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "", "");
        // FALSE tells the host that the item handles activation itself. With TRUE a host would
        // prefer to open the menu on a left click and Activate might not come.
        if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (property == "Menu") return g_variant_new_object_path(menu_path);
        return g_variant_new_string("");  // Title and the icon names: none
    }

    static void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        const std::string_view name = method;
        // None of the item's methods has an out argument, so one empty reply serves them all,
        // including Scroll, which has no further effect.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (name == "Activate") {
            // The protocol reports a whole click rather than press and release, so it is passed on
            // as a release, the same event that ends a click on the XEmbed icon.
            self->pointer({PointerEvent::Kind::Click, PointerButton::Left, ButtonState::Released});
        } else if (name == "SecondaryActivate") {
            self->pointer({PointerEvent::Kind::Click, PointerButton::Middle, ButtonState::Released});
        } else if (name == "ContextMenu") {
            self->pointer({PointerEvent::Kind::Click, PointerButton::Right, ButtonState::Released});
            gint32 x = 0, y = 0;
            g_variant_get(parameters, "(ii)", &x, &y);
            self->popup_menu_at(x, y);
        }
    }

    // For hosts that ask the item to show its own menu instead of drawing the
    // exported one.
    void popup_menu_at(gint32 x, gint32 y) {
        GdkWindow* root = gdk_get_default_root_window();
        // A rectangle of one pixel at the host's coordinates, relative to the root window; the
        // menu's top left corner is placed on its top left corner.
        GdkRectangle at{x, y, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(menu_), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    }

    // The full property set of one menu node as a floating a{sv}. Number 0, the root, only says
    // that it has children; an unknown number gives an empty dictionary, not an error.
    GVariant* item_properties(gint32 number) const {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        if (number == 0) {
            g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else if (const MenuItem* item = item_by_number(number)) {
            g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(item->text.c_str()));
            g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(item->enabled));
            g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
        return g_variant_builder_end(&properties);
    }

    // Builds a node and, for the root only, its entries, since the menu is flat. Depth 0 gives the
    // root without children. Depth -1 (no limit) gives all entries; they are called with -2, but
    // recursion ends there because their number is not 0.
    GVariant* layout(gint32 number, gint32 depth) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (number == 0 && depth != 0)
            for (gint32 child = 1; child <= static_cast<gint32>(spec_.menu.size()); ++child)
                g_variant_builder_add(&children, "v", layout(child, depth - 1));
        return g_variant_new("(i@a{sv}@av)", number, item_properties(number), g_variant_builder_end(&children));
    }

    static GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                      GError**, gpointer) {
        const std::string_view property = name;
        if (property == "Version") return g_variant_new_uint32(3);
        if (property == "TextDirection") return g_variant_new_string("ltr");
        if (property == "Status") return g_variant_new_string("normal");
        return g_variant_new_strv(nullptr, 0);  // IconThemePath
    }

    // Whether a number names a node at all; unlike item_by_number(), it counts the root.
    bool known(gint32 number) const { return number == 0 || item_by_number(number); }

    // Hosts also report events such as "opened" or "hovered", which are ignored. Disabled entries
    // are refused here too, since the host draws the menu and this side cannot rely on it to block
    // the click. The root finds no item and does nothing.
    void menu_event(gint32 number, const char* event_id) {
        if (std::string_view(event_id) != "clicked") return;
        if (const MenuItem* item = item_by_number(number); item && item->enabled) menu_item_chosen(item->id);
    }

    // Serves the exported menu to hosts. Each branch must answer the invocation exactly once,
    // because answering hands it over to GDBus.
    static void on_menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<TrayIcon*>(data);
        const std::string_view name = method;
        if (name == "GetLayout") {
            gint32 parent = 0, depth = -1;
            // "@as" with a null pointer skips the requested property names; layout() puts in the
            // full set.
            g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
            if (!self->known(parent)) {
                g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId",
                                                           "no such menu item");
                return;
            }
            // The revision is a constant because the menu does not change, which is also why no
            // LayoutUpdated signal is sent.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", 1u, self->layout(parent, depth)));
        } else if (name == "GetGroupProperties") {
            GVariantIter* ids = nullptr;
            // "ai" allocates an iterator, which has to be freed after the loop.
            g_variant_get(parameters, "(ai@as)", &ids, nullptr);
            GVariantBuilder found;
            g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
            gint32 number;
            // Unknown numbers are left out of the answer: with two entries, a request for 1, 2 and
            // 7 returns 1 and 2.
            while (g_variant_iter_next(ids, "i", &number))
                if (self->known(number))
                    g_variant_builder_add(&found, "(i@a{sv})", number, self->item_properties(number));
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&found)));
        } else if (name == "GetProperty") {
            gint32 number = 0;
            const gchar* property = nullptr;
            g_variant_get(parameters, "(i&s)", &number, &property);
            GVariant* properties = self->item_properties(number);
            // The lookup unwraps the variant and returns a reference of its own, so the dictionary
            // can go before the value is used.
            GVariant* value = g_variant_lookup_value(properties, property, nullptr);
            // The dictionary is still floating; sinking it first turns that into a normal
            // reference, which the unref then releases.
            g_variant_unref(g_variant_ref_sink(properties));
            // An unknown item number ends here as well, since its dictionary is empty.
            if (!value) {
                g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownProperty",
                                                           "no such property");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            // The value was not floating, so the reply added its own reference and ours remains to
            // be dropped.
            g_variant_unref(value);
        } else if (name == "Event") {
            gint32 number = 0;
            const gchar* event_id = nullptr;
            g_variant_get(parameters, "(i&s@vu)", &number, &event_id, nullptr, nullptr);
            // "&s" borrows the text from the call's parameters; the copy lets it be used after the
            // reply.
            std::string event(event_id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // Runs after the reply, so a slow handler does not keep the host waiting.
            self->menu_event(number, event.c_str());
        } else if (name == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            // Events are collected first and acted on only after the reply. The strings are
            // copies, because event_id points into the parameters.
            std::vector<std::pair<gint32, std::string>> chosen;
            gint32 number;
            const gchar* event_id;
            while (g_variant_iter_next(events, "(i&svu)", &number, &event_id, nullptr, nullptr)) {
                // With two entries, events for 1 and 5 queue the one for 1 and report 5 in
                // idErrors.
                if (self->known(number)) chosen.emplace_back(number, event_id);
                else g_variant_builder_add(&errors, "i", number);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
            for (const auto& [item, event] : chosen) self->menu_event(item, event.c_str());
        } else if (name == "AboutToShow") {
            // FALSE: the menu is fixed, so the host need not fetch the layout again before showing
            // it.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        } else if (name == "AboutToShowGroup") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                          g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
        } else {
            // GDBus turns away methods missing from the XML by itself, so this answers for one
            // that is declared there but has no branch above.
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    AppHandle app_;
    TrayIconSpec spec_;
    // Kept after start() because the exported objects are registered with its interface
    // descriptions.
    GDBusNodeInfo* node_ = nullptr;
    GtkWidget* menu_ = nullptr;
    // Null when there is no session bus; the icon then lives entirely on the XEmbed side.
    GDBusConnection* bus_ = nullptr;
    // Empty until export_objects() sets it; sent to each watcher that appears.
    std::string service_name_;
    // Non-null exactly while the XEmbed icon is in use; this object owns it.
    GtkStatusIcon* fallback_ = nullptr;
};

}  // namespace

Result<> create_tray(const AppHandle& app, TrayIconSpec spec) {
    // Kept until the process ends, like the icon itself.
    auto* icon = new TrayIcon(app, std::move(spec));
    // An error here means that the interface description could not be parsed. Falling back to
    // XEmbed is not reported to the caller.
    return icon->start();
}

}  // namespace orvanta::shell
