/*
 * Serves a MenuNode tree as a D-Bus object and turns clicks arriving over the bus into activations
 * of its nodes. export_on registers the object, and from then on on_call builds its replies from
 * the model as it stands at that moment, so no second copy of the menu has to be kept in step. In
 * the other direction, follow listens to the model and sends a signal for a change, with revision_
 * counting the changes of structure. Following and exporting are independent of each other: emit
 * drops signals while nothing is exported, and the destructor ends both.
 */
#include "platform/gtk/dbusmenu_exporter.hpp"

#include <string>
#include <utility>
#include <vector>

namespace orvanta::shell {

namespace {

// Answers a click before carrying it out. The answer waits in GDBus's own
// thread until it is written; a click that ends the application ("Quit")
// would otherwise end the process first, and the panel would hear nothing.
void answer_before_acting(GDBusMethodInvocation* invocation, GVariant* answer) {
    // Fetched first, because returning a value gives up the invocation, which may not be used
    // afterwards.
    GDBusConnection* bus = g_dbus_method_invocation_get_connection(invocation);
    g_dbus_method_invocation_return_value(invocation, answer);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

constexpr const char* menu_interface = "com.canonical.dbusmenu";

// GDBus checks a call's arguments against these signatures before on_call runs, so the format
// strings there rely on them: a changed type here needs the same change there.
constexpr const char* introspection = R"xml(
<node>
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

GDBusInterfaceInfo* interface_info() {
    // Parsed once and kept for the life of the process, since the interface handed out belongs to
    // the node. If parsing fails the null is kept too, and export_on returns false.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    return node ? node->interfaces[0] : nullptr;
}

// dbusmenu treats "_" as the mnemonic marker; the texts here have none.
std::string menu_label(const std::string& text) {
    std::string label;
    for (char c : text) {
        // Doubling makes the marker literal: "a_b" is sent as "a__b" and drawn with one
        // underscore.
        if (c == '_') label += '_';
        label += c;
    }
    return label;
}

// Builds a list of key combinations, here with a single one: its modifiers, then its key. The key
// s with Control and Shift gives [["Control", "Shift", "s"]]. Null means that the accelerator did
// not parse, and item_properties then leaves the property out.
GVariant* shortcut_of(const std::string& accelerator) {
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
    if (!parse_accelerator(accelerator, &key, &modifiers)) return nullptr;
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    if (modifiers & GDK_CONTROL_MASK) g_variant_builder_add(&keys, "s", "Control");
    if (modifiers & GDK_MOD1_MASK) g_variant_builder_add(&keys, "s", "Alt");
    if (modifiers & GDK_SHIFT_MASK) g_variant_builder_add(&keys, "s", "Shift");
    // Super can be reported by either bit, or by both; one test for the two adds the word once.
    if (modifiers & (GDK_SUPER_MASK | GDK_MOD4_MASK)) g_variant_builder_add(&keys, "s", "Super");
    const char* name = gdk_keyval_name(key);
    // GDK has no name for some key values, and a GVariant string cannot be null.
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
    // Released before the result is looked at, so that both ways out have freed it.
    g_object_unref(pixbuf);
    if (!saved) return nullptr;
    // The variant takes over the buffer without copying it and calls g_free when its last
    // reference goes. TRUE declares the data to be in normal form, which holds for any run of
    // bytes.
    return g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, buffer, size, TRUE, g_free, buffer);
}

}  // namespace

// The model's listener captures this, so it has to be removed before the exporter goes.
DbusMenuExporter::~DbusMenuExporter() {
    stop();
    unexport();
}

// Keeps the menu it listens to in followed_, so that stop can unlisten there even when the options
// already hold another menu. When something is followed already, call stop first: token_ has room
// for one listener.
void DbusMenuExporter::follow() {
    followed_ = link_.options->menu;
    if (!followed_) return;
    token_ = followed_->listen([this](MenuNode& origin, MenuNode::Change change) {
        if (change == MenuNode::Change::Children) {
            // Raised before the signal, so that hosts hear the same number GetLayout will return:
            // the first change sends 2. The parent sent along limits the reread to the part that
            // changed.
            ++revision_;
            emit("LayoutUpdated", g_variant_new("(ui)", revision_, number_of(origin)));
            return;
        }
        // Any other change leaves the structure alone, so the revision stays and the item's
        // properties are sent afresh.
        const gint32 number = number_of(origin);
        GVariantBuilder updated;
        g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
        g_variant_builder_add(&updated, "(i@a{sv})", number, item_properties(number));
        emit("ItemsPropertiesUpdated", g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&updated),
                                                     g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
    });
}

// Clearing both fields lets a second call, such as the destructor's, find nothing to do.
void DbusMenuExporter::stop() {
    if (followed_ && token_) followed_->unlisten(token_);
    followed_.reset();
    token_ = 0;
}

// Expects the options to hold the new menu already. Parent 0 makes hosts reread from the root;
// with no menu, layout then gives them a root without children.
void DbusMenuExporter::menu_replaced() {
    stop();
    follow();
    ++revision_;
    emit("LayoutUpdated", g_variant_new("(ui)", revision_, 0));
}

// Registration yields 0 on failure, and bus_ then stays unset. On success the exporter holds its
// own reference to the bus, which unexport needs. There is room for one registration, so call
// unexport before exporting again.
bool DbusMenuExporter::export_on(GDBusConnection* bus) {
    static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    if (!interface_info()) return false;
    object_ = g_dbus_connection_register_object(bus, dbusmenu_path, interface_info(), &vtable, Callback::make(this),
                                                Callback::free, nullptr);
    if (object_) bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
    return object_ != 0;
}

// The bus is needed to unregister, so its reference goes last. A zero object_ is also what tells
// emit to stay silent.
void DbusMenuExporter::unexport() {
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    object_ = 0;
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
}

void DbusMenuExporter::emit(const char* signal, GVariant* parameters) {
    if (!object_) {
        // The parameters arrive floating and sending would have consumed them; here they are sunk
        // and released instead, or they would leak.
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        return;
    }
    g_dbus_connection_emit_signal(bus_, nullptr, dbusmenu_path, menu_interface, signal, parameters, nullptr);
}

// Null stands for the root as well as for an unknown number. If the root's model number is 7,
// hosts know it as 0 and 7 is refused, so that no item answers to two numbers. This is why known
// tests 0 separately.
std::shared_ptr<MenuNode> DbusMenuExporter::node_numbered(gint32 number) const {
    const auto& menu = link_.options->menu;
    if (!menu || number == 0) return nullptr;
    auto found = menu->find_number(number);
    return found == menu ? nullptr : found;
}

bool DbusMenuExporter::known(gint32 number) const { return number == 0 || node_numbered(number); }

// The reverse of node_numbered: the root's own model number must not reach the bus.
gint32 DbusMenuExporter::number_of(const MenuNode& node) const {
    return &node == link_.options->menu.get() ? 0 : node.number();
}

// An unknown number gives an empty dictionary rather than an error, so callers that must tell the
// difference ask known first.
GVariant* DbusMenuExporter::item_properties(gint32 number) const {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    if (number == 0) {
        g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (auto node = node_numbered(number)) {
        if (node->kind() == MenuKind::Separator) {
            g_variant_builder_add(&properties, "{sv}", "type", g_variant_new_string("separator"));
        } else {
            g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(menu_label(node->text()).c_str()));
            g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(node->enabled()));
        }
        g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(TRUE));
        if (node->kind() == MenuKind::Submenu)
            g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
        if (node->kind() == MenuKind::Check) {
            g_variant_builder_add(&properties, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
            g_variant_builder_add(&properties, "{sv}", "toggle-state", g_variant_new_int32(node->checked() ? 1 : 0));
        }
        // An image that cannot be turned into PNG only costs the item its icon; the other
        // properties are still sent.
        if (node->kind() == MenuKind::Icon && node->icon())
            if (GVariant* png = png_of(*node->icon())) g_variant_builder_add(&properties, "{sv}", "icon-data", png);
        if (node->accelerator())
            if (GVariant* shortcut = shortcut_of(*node->accelerator()))
                g_variant_builder_add(&properties, "{sv}", "shortcut", shortcut);
    }
    return g_variant_builder_end(&properties);
}

GVariant* DbusMenuExporter::layout(gint32 number, gint32 depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    const MenuNode* node = number == 0 ? link_.options->menu.get() : node_numbered(number).get();
    // Depth 0 gives the item alone, and 1 adds its children, who are called with 0. A start of -1
    // goes on to -2, -3 and so never meets 0, which yields the whole tree.
    if (node && node->holds_items() && depth != 0)
        for (const auto& child : node->children())
            g_variant_builder_add(&children, "v", layout(child->number(), depth - 1));
    return g_variant_new("(i@a{sv}@av)", number, item_properties(number), g_variant_builder_end(&children));
}

void DbusMenuExporter::menu_event(gint32 number, std::string_view event) {
    if (event != "clicked") return;
    // A named object, so that it lasts to the end of the function and spans the activation.
    ActivationScope activation(take_panel_token(link_));
    // Checked again here because a host may send a click on an item it drew before the model
    // disabled or removed it. Number 0 finds no node and does nothing.
    if (auto node = node_numbered(number); node && node->can_be_chosen() && node->enabled())
        node->activate(MenuActivation{});
}

// The answers are the same for every menu, so the exporter is not consulted. GDBus turns away
// undeclared names, which leaves IconThemePath for the last line.
GVariant* DbusMenuExporter::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                        GError**, gpointer) {
    const std::string_view property = name;
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
}

// Every branch must answer the invocation exactly once; without an answer the caller would wait
// until its call times out.
void DbusMenuExporter::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto self = Callback::live(data);
    if (!self) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                                   "the item is gone");
        return;
    }
    const std::string_view name = method;
    if (name == "GetLayout") {
        gint32 parent = 0, depth = -1;
        // The null skips the list of property names: hosts get the full set whatever they asked
        // for.
        g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
        if (!self->known(parent)) {
            g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error.UnknownId",
                                                       "no such menu item");
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(u@(ia{sv}av))", self->revision_, self->layout(parent, depth)));
    } else if (name == "GetGroupProperties") {
        GVariantIter* ids = nullptr;
        g_variant_get(parameters, "(ai@as)", &ids, nullptr);
        GVariantBuilder found;
        g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
        gint32 number;
        // Unknown numbers are passed over: asked for 0 and 99, with no item 99, the reply holds
        // the root alone.
        while (g_variant_iter_next(ids, "i", &number))
            if (self->known(number)) g_variant_builder_add(&found, "(i@a{sv})", number, self->item_properties(number));
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&found)));
    } else if (name == "GetProperty") {
        gint32 number = 0;
        const gchar* property = nullptr;
        g_variant_get(parameters, "(i&s)", &number, &property);
        // Takes a full reference, so that the dictionary can be released once the value is looked
        // up. The value has a reference of its own, given up after the reply has taken another.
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
        // Copied because event_id points into the parameters, which may go away with the
        // invocation once it is answered.
        std::string event(event_id);
        answer_before_acting(invocation, nullptr);
        self->menu_event(number, event);
    } else if (name == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        // The events are sorted before any is carried out, since the answer must list the unknown
        // numbers and yet go out first. With 3 known and 99 not, the reply is [99] and 3 is acted
        // on afterwards.
        std::vector<std::pair<gint32, std::string>> chosen;
        gint32 number;
        const gchar* event_id;
        while (g_variant_iter_next(events, "(i&svu)", &number, &event_id, nullptr, nullptr)) {
            if (self->known(number)) chosen.emplace_back(number, event_id);
            else g_variant_builder_add(&errors, "i", number);
        }
        g_variant_iter_free(events);
        answer_before_acting(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
        for (const auto& [item, event] : chosen) {
            // An earlier click in the group may have removed the icon; the remaining ones are then
            // dropped.
            if (self->link_.removed()) break;
            self->menu_event(item, event);
        }
    } else if (name == "AboutToShow") {
        // Hosts never need to reread before showing a menu, because changes are signalled as they
        // happen.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
        // An empty array has no element to take its type from, so the type is given explicitly.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        // GDBus itself refuses methods that are not declared, so this answers one that is declared
        // above but has no branch here.
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

}  // namespace orvanta::shell
