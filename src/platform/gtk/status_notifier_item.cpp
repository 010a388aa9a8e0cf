/*
 * Puts a tray item on the session bus and keeps it registered with whichever watcher is running.
 * An owner calls export_on first and, once that succeeds, start, which claims the bus name and
 * watches for the watcher. The name and the watcher can turn up in either order, so both callbacks
 * end in try_register, which goes ahead once all its conditions hold; on_registered records the
 * outcome and reports it through on_presence_. Hosts then read the item through on_property and
 * send clicks to on_call, both working from the shared link_. GLib callbacks reach the item
 * through Callback::live and do nothing to it once that comes back empty.
 */
#include "platform/gtk/status_notifier_item.hpp"

#include <vector>

#include "platform/gtk/activation.hpp"
#include "platform/gtk/dbusmenu_exporter.hpp"
#include "shell/rgba.hpp"

namespace orvanta::shell {

namespace {

constexpr const char* item_path = "/StatusNotifierItem";
// Signals go out under this name, so it must match the interface name in the XML below.
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
// Serves as both bus name and interface name in the registration call.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this XML before they reach on_call or
// on_property. A name handled there but not declared here is never asked for, and the argument
// types declared here are what the g_variant_get formats in on_call rely on.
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
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on first use and kept for the life of the process, since the returned interface belongs
// to the node. Null if the XML does not parse, which export_on turns into a failure.
GDBusInterfaceInfo* interface_info() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    return node ? node->interfaces[0] : nullptr;
}

// The element type has to be spelled out because an empty array has no child to infer it from.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Takes a reference to the bus only when registration succeeds, so bus_ and object_ are set
// together. The vtable has no setter because the declared properties are all read-only.
bool StatusNotifierItem::export_on(GDBusConnection* bus) {
    static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    if (!interface_info()) return false;
    object_ = g_dbus_connection_register_object(bus, item_path, interface_info(), &vtable, Callback::make(this),
                                                Callback::free, nullptr);
    if (object_) bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    return object_ != 0;
}

// Needs a successful export_on, as the watch is placed on bus_. The name is stored before publish,
// which claims it. GDBus reports the watcher as appeared or vanished soon after the watch starts,
// so on_presence_ also hears when there is no watcher at all.
void StatusNotifierItem::start(std::string service_name) {
    service_name_ = std::move(service_name);
    publish();
    watcher_watch_ =
        g_bus_watch_name_on_connection(bus_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                       on_watcher_vanished, Callback::make(this), Callback::free);
}

// Repeated calls are harmless: a claim already under way is kept. Before export_on this just
// records that the item should be visible.
void StatusNotifierItem::publish() {
    visible_ = true;
    if (!bus_ || name_owner_) return;
    name_owner_ = g_bus_own_name_on_connection(bus_, service_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                               on_name_acquired, on_name_lost, Callback::make(this), Callback::free);
}

// Clears the ownership flags itself and does not call on_presence_. watcher_present_ is left
// alone, so after a later publish, on_name_acquired can register at once without waiting for the
// watcher to reappear.
void StatusNotifierItem::withdraw() {
    visible_ = false;
    if (name_owner_) g_bus_unown_name(name_owner_);
    name_owner_ = 0;
    name_owned_ = false;
    registered_ = false;
}

// The bus reference goes last because unregistering the object still needs it. Each handle is
// zeroed once released, so the destructor can run this again after an explicit close.
void StatusNotifierItem::close() {
    withdraw();
    if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
    watcher_watch_ = 0;
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    object_ = 0;
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
}

// Consumes a floating `parameters` either way: sending sinks it, and without an exported object it
// is sunk and released here so that it does not leak.
void StatusNotifierItem::emit(const char* signal, GVariant* parameters) {
    if (!object_) {
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    g_dbus_connection_emit_signal(bus_, nullptr, item_path, item_interface, signal, parameters, nullptr);
}

// Does nothing until the name is owned, a watcher is present and the item is visible and not
// removed, so callers may try at any time. The call has no destroy notify for its data;
// on_registered has to free it.
void StatusNotifierItem::try_register() {
    if (!bus_ || !name_owned_ || !watcher_present_ || !visible_ || link_.removed()) return;
    g_dbus_connection_call(bus_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", service_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_registered, Callback::make(this));
}

void StatusNotifierItem::on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    if (auto self = Callback::live(data)) {
        self->name_owned_ = true;
        self->try_register();
    }
}

// name_owner_ stays set, so the claim remains with GDBus and on_name_acquired can run again if the
// name comes back.
void StatusNotifierItem::on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    if (auto self = Callback::live(data)) {
        self->name_owned_ = false;
        self->registered_ = false;
        self->on_presence_();
    }
}

// A refusal counts only against the watcher that gave it; a new one gets a fresh attempt.
void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    if (auto self = Callback::live(data)) {
        self->watcher_present_ = true;
        self->refused_ = false;
        self->try_register();
    }
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    if (auto self = Callback::live(data)) {
        self->watcher_present_ = false;
        self->registered_ = false;
        self->on_presence_();
    }
}

// Runs once per registration call. The item is looked up before its callback data is freed, and
// the reply is released even if the item is gone.
void StatusNotifierItem::on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    auto self = Callback::live(data);
    Callback::free(data);
    if (reply) g_variant_unref(reply);
    if (!self) return;
    // The item may have been withdrawn while the call was in flight: visible_ is then false, and a
    // successful reply still leaves it unregistered. After the unref, `reply` is only tested for
    // null.
    self->registered_ = reply && self->name_owned_ && self->visible_;
    self->refused_ = !reply;  // a watcher that refuses us: stay visible the old way
    self->on_presence_();
}

// Offers each size in the artwork, or the single icon from the options when there are none. Images
// that are null or whose data does not fit their dimensions are skipped, so the result may be an
// empty array.
GVariant* StatusNotifierItem::pixmaps() const {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    std::vector<const Image*> images;
    for (const auto& size : link_.artwork->sizes) images.push_back(size.get());
    if (images.empty()) images.push_back(link_.options->icon.get());
    for (const Image* icon : images) {
        if (!icon || !is_rgba_size(icon->rgba.size(), icon->width, icon->height)) continue;
        // The protocol wants ARGB32 in network byte order.
        std::vector<guint8> argb(icon->rgba.size());
        // Moves alpha from last to first in each pixel: RGBA 10, 20, 30, 255 becomes 255, 10, 20,
        // 30.
        for (std::size_t i = 0; i < argb.size(); i += 4) {
            argb[i] = icon->rgba[i + 3];
            argb[i + 1] = icon->rgba[i];
            argb[i + 2] = icon->rgba[i + 1];
            argb[i + 3] = icon->rgba[i + 2];
        }
        // The fixed array copies the bytes, so argb may go out of scope after each round.
        g_variant_builder_add(&list, "(ii@ay)", icon->width, icon->height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
    }
    return g_variant_builder_end(&list);
}

// Values are read from link_ at the time of the request, so a change needs only a signal through
// emit for hosts to fetch it again. GDBus requires an error to be set whenever null is returned.
GVariant* StatusNotifierItem::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                          GError** error, gpointer data) {
    auto self = Callback::live(data);
    if (!self) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "the item is gone");
        return nullptr;
    }
    const TrayOptions& options = *self->link_.options;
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
    // Given whether or not the options hold a menu.
    if (property == "Menu") return g_variant_new_object_path(dbusmenu_path);
    // Panels prefer the theme's icon, drawn at their own size and scale.
    if (property == "IconName") return g_variant_new_string(self->link_.artwork->icon_name.c_str());
    return g_variant_new_string("");  // overlay and attention icons: none
}

// Turns host calls into pointer events and menus. Scroll is acknowledged and otherwise ignored.
void StatusNotifierItem::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // Replying first keeps the host from waiting on click handlers or a menu, and answers it even
    // when the item is gone.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    auto self = Callback::live(data);
    if (!self) return;
    const std::string_view name = method;
    gint32 x = 0, y = 0;
    if (name == "Activate" || name == "ContextMenu") g_variant_get(parameters, "(ii)", &x, &y);
    if (name == "ProvideXdgActivationToken") {
        // Only the latest counts; one that cannot be a token is dropped.
        const gchar* token = nullptr;
        // "&s" borrows the string from `parameters`, so it is neither freed here nor kept; the
        // link gets its own value. An implausible token also clears an earlier one.
        g_variant_get(parameters, "(&s)", &token);
        *self->link_.activation_token = is_plausible_activation_token(token) ? token : "";
    } else if (name == "Activate") {
        // The scope lasts to the end of this branch, covering both the click handler and the menu.
        ActivationScope activation(take_panel_token(self->link_));
        self->link_.pointer({PointerEvent::Kind::Click, PointerButton::Left, ButtonState::Released});
        // The menu of a left click, for an item that does not say
        // ItemIsMenu (left_click_wanted) or a host that ignores it.
        if (!self->link_.removed() && self->link_.options->menu_on_left_click) self->open_menu_at(x, y);
    } else if (name == "SecondaryActivate") {
        self->link_.pointer({PointerEvent::Kind::Click, PointerButton::Middle, ButtonState::Released});
    } else if (name == "ContextMenu") {
        self->link_.pointer({PointerEvent::Kind::Click, PointerButton::Right, ButtonState::Released});
        // The click handler may have removed the item, so this is checked again before a menu
        // opens.
        if (!self->link_.removed()) self->open_menu_at(x, y);
    }
}

// For hosts that ask the item to show its own menu instead of drawing the
// exported one. Wayland lets a client place a menu only beside a window of
// its own, never at a spot on the panel: GDK would refuse to map it (with a
// warning), so there the panel's own rendering of the exported menu is all.
void StatusNotifierItem::open_menu_at(gint32 x, gint32 y) {
    if (on_wayland()) return;
    // The host gives a point, and the menu is anchored to a one-pixel rectangle there: 100, 20
    // becomes {100, 20, 1, 1}.
    link_.open_menu(PopupPlace{nullptr, nullptr, GdkRectangle{x, y, 1, 1}, nullptr});
}

}  // namespace orvanta::shell
