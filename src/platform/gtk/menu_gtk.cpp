/*
 * Builds GTK menu bars and pop-up menus from a tree of menu nodes and keeps them in step with it,
 * and converts images to and from pixbufs. Filling a menu makes an item per child, and a submenu
 * item fills its own menu in turn, so one call renders the whole tree. Each non-separator item and
 * each menu owns a heap binding that listens to its node: property changes update the item in
 * place, child changes refill the menu. Choosing an item goes the other way, into the node's
 * activation with the window label. Bindings live exactly as long as their widgets' signal
 * handlers, which free them.
 */
#include "platform/gtk/menu_gtk.hpp"

#include <algorithm>
#include <cstring>

#include "platform/gtk/bridge_gtk.hpp"
#include "shell/rgba.hpp"

namespace orvanta::shell {

namespace {

// What ties one GTK menu item to its node. Freed with the widget.
struct ItemBinding {
    std::shared_ptr<MenuNode> node;
    // Zero means no listener is registered. The "destroy" handler resets it, so the closure's
    // cleanup does not unlisten a second time.
    std::uint64_t token = 0;
    std::string window_label;
    GtkAccelGroup* accelerators = nullptr;  // a reference of our own, or none
    GtkWidget* widget = nullptr;
    GtkAccelLabel* label = nullptr;
    // Set for icon items only; apply() leaves the picture alone when it is null.
    GtkImage* image = nullptr;
    // The accelerator installed at present, zero for none. GTK removes an accelerator by its key
    // and modifiers, so the old pair has to be remembered until it is replaced.
    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
    // Setting a check item's state from the model makes GTK emit "activate";
    // that is not the user choosing it.
    bool updating = false;
};

// What ties a menu bar or a menu (a submenu's, a pop-up's) to its node.
struct ShellBinding {
    std::shared_ptr<MenuNode> node;
    // Zero until the first fill_shell(), which reads it to tell a first fill from a refill.
    std::uint64_t token = 0;
    std::string window_label;
    GtkAccelGroup* accelerators = nullptr;
    GtkMenuShell* shell = nullptr;
};

// Declared ahead because make_item() and fill_shell() call each other for nested submenus.
void fill_shell(ShellBinding& binding);

// Returns a reference the caller must drop, or nullptr when the image cannot be converted. The
// smaller ratio wins, which keeps the proportions: with a 16x16 limit, a 64x32 image has ratios
// 0.25 and 0.5 and becomes 16x8.
GdkPixbuf* menu_sized(const Image& image) {
    GdkPixbuf* full = pixbuf_from_image(image);
    if (!full) return nullptr;
    int width = 16, height = 16;
    gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &width, &height);
    // Images that already fit are handed over as they are, never enlarged.
    if (image.width <= width && image.height <= height) return full;
    const double scale = std::min(double(width) / image.width, double(height) / image.height);
    // A very flat image could round down to nothing: 400x10 scales by 0.04 to 16x0.4, and the
    // lower bound makes that 16x1.
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, std::max(1, int(image.width * scale)),
                                                std::max(1, int(image.height * scale)), GDK_INTERP_BILINEAR);
    g_object_unref(full);
    return scaled;
}

// Copies the node's whole state to the widget, whichever property changed. It runs once while the
// item is being made and again on each property change, so it must be repeatable.
void apply(ItemBinding& binding) {
    const MenuNode& node = *binding.node;
    binding.updating = true;
    if (binding.label) gtk_label_set_text(GTK_LABEL(binding.label), node.text().c_str());
    gtk_widget_set_sensitive(binding.widget, node.enabled());
    if (node.kind() == MenuKind::Check)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(binding.widget), node.checked());

    guint key = 0;
    GdkModifierType modifiers = GdkModifierType(0);
    // An accelerator that does not parse counts as none. parse_accelerator() writes its outputs
    // only on success, so the modifiers are still zero here too.
    if (node.accelerator() && !parse_accelerator(*node.accelerator(), &key, &modifiers)) key = 0;
    if (key != binding.key || modifiers != binding.modifiers) {
        if (binding.accelerators && binding.key)
            gtk_widget_remove_accelerator(binding.widget, binding.accelerators, binding.key, binding.modifiers);
        if (binding.accelerators && key)
            gtk_widget_add_accelerator(binding.widget, "activate", binding.accelerators, key, modifiers,
                                       GTK_ACCEL_VISIBLE);
        // The label shows the shortcut even when there is no accelerator group, as in a pop-up,
        // where the key itself is not bound.
        if (binding.label) gtk_accel_label_set_accel(binding.label, key, modifiers);
        binding.key = key;
        binding.modifiers = modifiers;
    }

    if (binding.image) {
        GdkPixbuf* pixbuf = node.icon() ? menu_sized(*node.icon()) : nullptr;
        // A null pixbuf clears the picture. The image widget takes its own reference, so ours is
        // dropped right after.
        gtk_image_set_from_pixbuf(binding.image, pixbuf);
        if (pixbuf) g_object_unref(pixbuf);
    }
    binding.updating = false;
}

// Returns a new widget with a floating reference, which the menu it is appended to takes over.
// Separators have nothing to update or choose, so they get no binding.
GtkWidget* make_item(const std::shared_ptr<MenuNode>& node, const std::string& window_label,
                     GtkAccelGroup* accelerators) {
    if (node->kind() == MenuKind::Separator) {
        GtkWidget* separator = gtk_separator_menu_item_new();
        gtk_widget_show(separator);
        return separator;
    }

    auto* binding =
        new ItemBinding{node, 0, window_label, accelerators ? GTK_ACCEL_GROUP(g_object_ref(accelerators)) : nullptr};
    GtkWidget* widget = nullptr;
    if (node->kind() == MenuKind::Icon) {
        widget = gtk_menu_item_new();
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        GtkWidget* image = gtk_image_new();
        GtkWidget* label = gtk_accel_label_new("");
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_widget_set_hexpand(label, TRUE);
        // In a hand-built row the accelerator label has to be told which item it belongs to; items
        // made with a label get this from GTK.
        gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), widget);
        gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(widget), row);
        binding->image = GTK_IMAGE(image);
        binding->label = GTK_ACCEL_LABEL(label);
    } else {
        widget =
            node->kind() == MenuKind::Check ? gtk_check_menu_item_new_with_label("") : gtk_menu_item_new_with_label("");
        binding->label = GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget)));
    }
    binding->widget = widget;
    apply(*binding);

    if (node->kind() == MenuKind::Submenu) {
        GtkWidget* submenu = gtk_menu_new();
        // A submenu has two bindings on the same node: the item's follows its properties, this one
        // its children. Each holds its own reference to the accelerator group.
        auto* shell = new ShellBinding{node, 0, window_label,
                                       accelerators ? GTK_ACCEL_GROUP(g_object_ref(accelerators)) : nullptr,
                                       GTK_MENU_SHELL(submenu)};
        fill_shell(*shell);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    }

    // The raw pointer captured here stays valid because the listener is removed before the binding
    // is deleted.
    binding->token = node->listen([binding](MenuNode& origin, MenuNode::Change change) {
        if (&origin == binding->node.get() && change == MenuNode::Change::Properties) apply(*binding);
    });
    if (node->can_be_chosen())
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                             auto* binding = static_cast<ItemBinding*>(data);
                             if (binding->updating) return;
                             binding->node->activate(MenuActivation{binding->window_label});
                         }),
                         binding);
    // Cleanup has two stages. "destroy" stops listening at once, since the widget must no longer
    // be touched; the closure's notifier deletes the binding only when the handler itself goes,
    // and unlistens first if "destroy" never ran.
    g_signal_connect_data(
        widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* binding = static_cast<ItemBinding*>(data);
            binding->node->unlisten(binding->token);
            binding->token = 0;
        }),
        binding,
        [](gpointer data, GClosure*) {
            auto* binding = static_cast<ItemBinding*>(data);
            if (binding->token) binding->node->unlisten(binding->token);
            if (binding->accelerators) g_object_unref(binding->accelerators);
            delete binding;
        },
        GConnectFlags(0));
    gtk_widget_show_all(widget);
    return widget;
}

void fill_shell(ShellBinding& binding) {
    GList* old = gtk_container_get_children(GTK_CONTAINER(binding.shell));
    // The list is GTK's copy of the children, so destroying them while walking it is fine. An item
    // takes its submenu with it, and so the nested bindings as well.
    for (GList* child = old; child; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(old);
    for (const auto& child : binding.node->children())
        gtk_menu_shell_append(binding.shell, make_item(child, binding.window_label, binding.accelerators));

    // A refill must stop here: connecting again would add a second listener and a second cleanup
    // deleting the same binding.
    if (binding.token) return;  // already following the node
    ShellBinding* bound = &binding;
    binding.token = binding.node->listen([bound](MenuNode& origin, MenuNode::Change change) {
        if (&origin == bound->node.get() && change == MenuNode::Change::Children) fill_shell(*bound);
    });
    g_signal_connect_data(
        binding.shell, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            auto* binding = static_cast<ShellBinding*>(data);
            binding->node->unlisten(binding->token);
            binding->token = 0;
        }),
        bound,
        [](gpointer data, GClosure*) {
            auto* binding = static_cast<ShellBinding*>(data);
            if (binding->token) binding->node->unlisten(binding->token);
            if (binding->accelerators) g_object_unref(binding->accelerators);
            delete binding;
        },
        GConnectFlags(0));
}

// Releases the reference taken when the idle call was queued, which kept the menu's memory valid
// until now.
gboolean destroy_later(gpointer widget) {
    gtk_widget_destroy(GTK_WIDGET(widget));
    g_object_unref(widget);
    return G_SOURCE_REMOVE;
}

}  // namespace

// The caller receives a floating reference and must put the bar into a container. The binding
// belongs to the bar, so nothing else needs freeing.
GtkWidget* render_menu_bar(const std::shared_ptr<MenuNode>& menu, const std::string& window_label,
                           GtkAccelGroup* accelerators) {
    GtkWidget* bar = gtk_menu_bar_new();
    auto* binding =
        new ShellBinding{menu, 0, window_label, accelerators ? GTK_ACCEL_GROUP(g_object_ref(accelerators)) : nullptr,
                         GTK_MENU_SHELL(bar)};
    fill_shell(*binding);
    gtk_widget_show(bar);
    return bar;
}

bool popup_menu(const std::shared_ptr<MenuNode>& menu, const PopupPlace& place) {
    GtkWidget* widget = gtk_menu_new();
    auto* binding = new ShellBinding{menu, 0, place.window ? window_label(place.window) : std::string(), nullptr,
                                     GTK_MENU_SHELL(widget)};
    fill_shell(*binding);
    if (place.window) gtk_menu_attach_to_widget(GTK_MENU(widget), place.window, nullptr);
    // The item's "activate" comes after the menu's "deactivate": the menu
    // may go only once the choice has been delivered.
    g_signal_connect(widget, "deactivate",
                     G_CALLBACK(+[](GtkMenuShell* shell, gpointer) { g_idle_add(destroy_later, g_object_ref(shell)); }),
                     nullptr);

    if (place.trigger && !place.at) {
        gtk_menu_popup_at_pointer(GTK_MENU(widget), place.trigger);
    } else {
        // A point to open at: the one given, or where the pointer is now (a
        // page's request comes with no input event to take it from).
        GdkWindow* over = nullptr;
        // The 1x1 size is kept when the pointer's position fills in x and y; without a pointer the
        // menu opens at the origin.
        GdkRectangle at{0, 0, 1, 1};
        GtkWidget* anchor = place.relative_to ? place.relative_to : place.window;
        // Only a realized widget has a GDK window to position against. The root window stands in
        // only when no window was given; an unrealized one makes the call fail below.
        if (anchor && gtk_widget_get_realized(anchor)) {
            over = gtk_widget_get_window(anchor);
        } else if (!place.window) {
            over = gdk_get_default_root_window();
        }
        if (!over) {
            gtk_widget_destroy(widget);
            return false;
        }
        if (place.at) {
            at = *place.at;
            // A widget without a GDK window of its own draws in its parent's, so its offset there
            // is added: point (10, 5) in a widget allocated at (0, 30) becomes (10, 35).
            if (anchor && !gtk_widget_get_has_window(anchor)) {
                GtkAllocation allocation;
                gtk_widget_get_allocation(anchor, &allocation);
                at.x += allocation.x;
                at.y += allocation.y;
            }
        }
        GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(over));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!place.at && pointer) gdk_window_get_device_position(over, pointer, &at.x, &at.y, nullptr);
        // GTK takes the device to grab from the event that opened the menu. A
        // page's request or a panel's D-Bus call has none, so the pointer's
        // stands in, with no button held.
        GdkEvent* stand_in = nullptr;
        if (!place.trigger && pointer) {
            stand_in = gdk_event_new(GDK_BUTTON_PRESS);
            // gdk_event_free() drops the event's reference to its window, so the event needs one
            // of its own.
            stand_in->button.window = GDK_WINDOW(g_object_ref(over));
            stand_in->button.time = GDK_CURRENT_TIME;
            gdk_event_set_device(stand_in, pointer);
        }
        gtk_menu_popup_at_rect(GTK_MENU(widget), over, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               place.trigger ? place.trigger : stand_in);
        if (stand_in) gdk_event_free(stand_in);
    }
    // GTK's pop-up calls return no result; a menu that is still hidden was not opened.
    if (!gtk_widget_get_visible(widget)) {
        gtk_widget_destroy(widget);
        return false;
    }
    return true;
}

// On failure the outputs are left untouched. Modifiers alone, such as "<Control>", yield no key
// and are refused.
bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* modifiers) {
    guint parsed_key = 0;
    GdkModifierType parsed_modifiers = GdkModifierType(0);
    gtk_accelerator_parse(text.c_str(), &parsed_key, &parsed_modifiers);
    if (parsed_key == 0 || !gtk_accelerator_valid(parsed_key, parsed_modifiers)) return false;
    *key = parsed_key;
    *modifiers = parsed_modifiers;
    return true;
}

// The bytes are copied and the pixbuf keeps them alive, so the image may go first. Rows are packed
// without padding: a 2x2 image has 16 bytes in rows of 8.
GdkPixbuf* pixbuf_from_image(const Image& image) {
    if (!is_rgba_size(image.rgba.size(), image.width, image.height)) return nullptr;
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

Image image_from_pixbuf(GdkPixbuf* pixbuf) {
    Image image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.rgba.resize(rgba_bytes(image.width, image.height).value_or(0));
    std::uint8_t* out = image.rgba.data();
    for (int y = 0; y < image.height; ++y) {
        // Rows may be padded, so each starts at a multiple of the stride: with three channels and
        // a width of 5, a row holds 15 bytes but the next may start at 16.
        const guint8* row = pixels + std::size_t(y) * std::size_t(stride);
        for (int x = 0; x < image.width; ++x, out += 4) {
            const guint8* pixel = row + std::size_t(x) * std::size_t(channels);
            std::memcpy(out, pixel, 3);
            // Without an alpha channel a fourth byte would belong to the next pixel, so the pixel
            // is made opaque instead.
            out[3] = alpha ? pixel[3] : 0xff;
        }
    }
    return image;
}

}  // namespace orvanta::shell
