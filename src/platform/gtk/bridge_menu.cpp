// Images, menus and tray icons that pages build, drawn with GTK.
//
// What a page may ask, the checks and the model edits are the core's (the
// menu facility); here the models meet GTK: decoding image formats, menu
// bars, pop-ups and the icons themselves.
#include <algorithm>
#include <memory>
#include <utility>

#include "bridge/image.hpp"
#include "bridge/menu_facility.hpp"
#include "platform/gtk/bridge_gtk.hpp"
#include "platform/gtk/menu_gtk.hpp"
#include "platform/gtk/tray.hpp"

namespace orvanta::shell {
namespace {

// Decodes PNG, JPEG, ICO, GIF (the first frame), ... whatever GdkPixbuf has a
// loader for. Any thread.
ImageResult<Image> decode_image(const std::vector<std::uint8_t>& encoded) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    bool oversized = false;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader*, int width, int height, gpointer data) {
                         if (!image_within_limits(width, height)) *static_cast<bool*>(data) = true;
                     }),
                     &oversized);
    // Fed in pieces, so that a header announcing a huge image ends the
    // decoding before the pixel data gets written anywhere.
    constexpr std::size_t piece = 64 * 1024;
    GError* error = nullptr;
    bool written = true;
    for (std::size_t at = 0; at < encoded.size() && written && !oversized; at += piece)
        written = gdk_pixbuf_loader_write(loader, encoded.data() + at, std::min(piece, encoded.size() - at), &error);
    const bool closed = gdk_pixbuf_loader_close(loader, written && !oversized ? &error : nullptr);
    std::string problem;
    if (oversized) problem = image_too_large;
    else if (!written || !closed)
        problem = std::string("the image cannot be decoded: ") + (error ? error->message : "unknown format");
    g_clear_error(&error);

    GdkPixbuf* pixbuf = problem.empty() ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (problem.empty() && !pixbuf) problem = "the image cannot be decoded: no picture in it";
    if (!problem.empty()) {
        g_object_unref(loader);
        return problem;
    }
    // Photographs carry their rotation as a tag; pages expect it applied.
    GdkPixbuf* upright = gdk_pixbuf_apply_embedded_orientation(pixbuf);
    g_object_unref(loader);
    if (!upright) return std::string("the image cannot be decoded");
    Image image;
    if (image_within_limits(gdk_pixbuf_get_width(upright), gdk_pixbuf_get_height(upright)))
        image = image_from_pixbuf(upright);
    else problem = image_too_large;
    g_object_unref(upright);
    if (!problem.empty()) return problem;
    return image;
}

bool is_gtk_accelerator(const std::string& text) {
    guint key = 0;
    GdkModifierType modifiers;
    return parse_accelerator(text, &key, &modifiers);
}

struct WindowMenuBar {
    GtkWidget* bar = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    std::shared_ptr<MenuNode> menu;
};
constexpr const char* menu_bar_key = "orvanta-menu-bar";

void install_menu_bar(GtkWidget* window, const std::shared_ptr<MenuNode>& menu) {
    GtkBox* box = content_box_of(window);
    if (!box) return;
    if (auto* old = static_cast<WindowMenuBar*>(g_object_steal_data(G_OBJECT(window), menu_bar_key))) {
        gtk_widget_destroy(old->bar);
        gtk_window_remove_accel_group(GTK_WINDOW(window), old->accelerators);
        g_object_unref(old->accelerators);
        delete old;
    }
    auto* bar = new WindowMenuBar{nullptr, gtk_accel_group_new(), menu};
    gtk_window_add_accel_group(GTK_WINDOW(window), bar->accelerators);
    bar->bar = render_menu_bar(menu, window_label(window), bar->accelerators);
    gtk_box_pack_start(box, bar->bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(box, bar->bar, 0);
    g_object_set_data_full(G_OBJECT(window), menu_bar_key, bar, [](gpointer data) {
        auto* bar = static_cast<WindowMenuBar*>(data);
        g_object_unref(bar->accelerators);
        delete bar;
    });
}

// The application menu is the menu bar of every window, and of every window
// made later: those get it as they come up.
struct AppMenuBars {
    std::shared_ptr<MenuNode> menu;
    gulong realize_hook = 0;

    static gboolean on_realize(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
        auto* self = static_cast<AppMenuBars*>(data);
        GObject* object = count ? static_cast<GObject*>(g_value_get_object(&values[0])) : nullptr;
        if (object && GTK_IS_WINDOW(object) && self->menu && content_box_of(GTK_WIDGET(object)) &&
            !g_object_get_data(object, menu_bar_key))
            install_menu_bar(GTK_WIDGET(object), self->menu);
        return TRUE;
    }
};

// The window a menu item was chosen in; for a tray menu, the active one.
GtkWidget* window_for(const GtkWindows& windows, const MenuActivation& where) {
    if (!where.window_label.empty())
        if (GtkWidget* window = windows.find(where.window_label)) return window;
    for (GtkWidget* window : windows.all())
        if (gtk_window_is_active(GTK_WINDOW(window))) return window;
    return nullptr;
}

// The default menu's items, done the GTK way: editing through the web view's
// own commands.
void window_command(const GtkWindows& windows, const std::string& command, const MenuActivation& where) {
    GtkWidget* window = window_for(windows, where);
    if (!window) return;
    if (command == "minimize") return gtk_window_iconify(GTK_WINDOW(window));
    if (command == "maximize") {
        if (gtk_window_is_maximized(GTK_WINDOW(window))) gtk_window_unmaximize(GTK_WINDOW(window));
        else gtk_window_maximize(GTK_WINDOW(window));
        return;
    }
    static const std::pair<const char*, const char*> editing[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO}, {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},   {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    for (const auto& [name, webkit_command] : editing)
        if (command == name)
            if (WebKitWebView* view = web_view_of(window)) webkit_web_view_execute_editing_command(view, webkit_command);
}

}  // namespace

void provide_menu_operations(Bridge& bridge, const AppHandle& app, GtkWindows windows) {
    // Lives as long as the process, as the bridge does.
    auto* app_bars = new AppMenuBars;
    MenuToolkit toolkit;
    toolkit.decode_image = decode_image;
    toolkit.is_accelerator = is_gtk_accelerator;
    toolkit.has_window = [windows](const std::string& label) { return windows.find(label) != nullptr; };
    toolkit.window_shown = [windows](const std::string& label) {
        GtkWidget* window = windows.find(label);
        return window && gtk_widget_get_mapped(window);
    };
    toolkit.popup = [windows](const std::shared_ptr<MenuNode>& menu, const std::string& label,
                              std::optional<MenuPoint> point) {
        GtkWidget* window = windows.find(label);
        if (!window) return false;
        std::optional<GdkRectangle> at;
        if (point) at = GdkRectangle{point->x, point->y, 1, 1};
        return popup_menu(menu, PopupPlace{window, GTK_WIDGET(web_view_of(window)), at, nullptr});
    };
    toolkit.set_app_menu = [windows, app_bars](const std::shared_ptr<MenuNode>& menu) {
        app_bars->menu = menu;
        for (GtkWidget* window : windows.all()) install_menu_bar(window, menu);
        if (!app_bars->realize_hook)
            app_bars->realize_hook = g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0,
                                                                AppMenuBars::on_realize, app_bars, nullptr);
    };
    toolkit.set_window_menu = [windows](const std::string& label, const std::shared_ptr<MenuNode>& menu) {
        std::shared_ptr<MenuNode> before;
        GtkWidget* window = windows.find(label);
        if (!window) return before;
        if (auto* bar = static_cast<WindowMenuBar*>(g_object_get_data(G_OBJECT(window), menu_bar_key)))
            before = bar->menu;
        install_menu_bar(window, menu);
        return before;
    };
    toolkit.window_command = [windows](const std::string& command, const MenuActivation& where) {
        window_command(windows, command, where);
    };
    use_tray_icons<TrayIcon>(toolkit);
    provide_menu_facility(bridge, app, std::move(toolkit));
}

}  // namespace orvanta::shell
