// Windows and web views as pages may see them: read-only questions about
// their state and geometry, the monitors, the cursor, and the two toggles a
// page may use (maximise, developer tools).
//
// Units: GTK 3 works in device-independent pixels; pages get physical pixels
// (GTK's value times the widget's or monitor's scale factor), the unit every
// other platform reports in.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "platform/gtk/bridge_gtk.hpp"

namespace orvanta::shell {
namespace {

using Found = boost::system::result<GtkWidget*, BridgeError>;

// Object data on a window never realised: the maximised state toggleMaximize
// asked for (1 restored, 2 maximised). GTK keeps such a request to itself
// until the window is mapped.
constexpr const char* maximize_pending_key = "orvanta-maximize-pending";

// Answers a call with a value computed at once, on the UI thread.
template <class Fn>
OperationHandler answer(Fn fn) {
    return [fn](const Call& call, Reply reply) { reply(fn(call)); };
}

// The window a call is about: the one named by "label", else the caller's own.
Found target_window(const Call& call, const GtkWindows& windows) {
    auto label = optional_argument<std::string>(call, "label");
    if (!label) return label.error();
    const std::string wanted = label->value_or(call.caller.window_label);
    if (GtkWidget* window = windows.find(wanted)) return window;
    return invalid_argument(call.key, "no window labelled \"" + wanted + "\"");
}

// The web view a call is about, by its own label, else the caller's. Each
// window holds one web view; the lookup goes through the windows so that a
// web view of a window being destroyed is never handed out.
boost::system::result<WebKitWebView*, BridgeError> target_web_view(const Call& call, const GtkWindows& windows) {
    auto label = optional_argument<std::string>(call, "label");
    if (!label) return label.error();
    const std::string wanted = label->value_or(call.caller.web_view_label);
    for (GtkWidget* window : windows.all())
        if (WebKitWebView* web_view = web_view_of(window); web_view && web_view_label(web_view) == wanted)
            return web_view;
    return invalid_argument(call.key, "no web view labelled \"" + wanted + "\"");
}

const config::WindowSettings* settings_of(const AppHandle& app, GtkWidget* window) {
    const std::string label = window_label(window);
    for (const auto& settings : app.context().settings.windows)
        if (settings.label == label) return &settings;
    return nullptr;
}

int scale_of(GtkWidget* widget) { return gtk_widget_get_scale_factor(widget); }

Json point(int x, int y, int scale) { return Json{{"x", x * scale}, {"y", y * scale}}; }
Json extent(int width, int height, int scale) { return Json{{"width", width * scale}, {"height", height * scale}}; }

// The toplevel's own GDK window, present once GTK has realised it (the first
// show does; a window created hidden has none yet).
GdkWindow* realized_gdk_window(GtkWidget* window) {
    return gtk_widget_get_realized(window) ? gtk_widget_get_window(window) : nullptr;
}

// Whether a window-manager state holds. GDK keeps the state of a realised
// window current, also while it is hidden (requests made then take effect at
// once and are handed to the window manager when it is mapped). A window
// never realised is in the state it was created with.
bool has_state(GtkWidget* window, GdkWindowState flag, bool created_with) {
    if (GdkWindow* gdk_window = realized_gdk_window(window)) return (gdk_window_get_state(gdk_window) & flag) != 0;
    if (flag == GDK_WINDOW_STATE_MAXIMIZED)
        if (auto* pending = g_object_get_data(G_OBJECT(window), maximize_pending_key))
            return GPOINTER_TO_INT(pending) == 2;
    return created_with;
}

bool is_maximized(const AppHandle& app, GtkWidget* window) {
    const auto* settings = settings_of(app, window);
    return has_state(window, GDK_WINDOW_STATE_MAXIMIZED, settings && settings->maximized);
}

// The client area's size. Before a window is first shown GTK answers the size
// it will ask the window manager for: the configured default size.
std::pair<int, int> inner_size(GtkWidget* window) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    return {width, height};
}

// Outer geometry includes the window manager's frame, which only a mapped
// window has; a hidden window's outer geometry is its inner one, at the
// position GTK will request.
GdkRectangle outer_rectangle(GtkWidget* window) {
    GdkRectangle frame{};
    if (gtk_widget_get_mapped(window)) {
        gdk_window_get_frame_extents(gtk_widget_get_window(window), &frame);
        return frame;
    }
    gtk_window_get_position(GTK_WINDOW(window), &frame.x, &frame.y);
    std::tie(frame.width, frame.height) = inner_size(window);
    return frame;
}

std::pair<int, int> inner_position(GtkWidget* window) {
    int x = 0, y = 0;
    if (gtk_widget_get_mapped(window)) gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
    else gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    return {x, y};
}

Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area{}, work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    // On X11 GDK puts the RandR output's name ("HDMI-1") in the model.
    const char* name = gdk_monitor_get_model(monitor);
    if (!name) name = gdk_monitor_get_manufacturer(monitor);
    return Json{
        {"name", name ? Json(name) : Json(nullptr)},
        {"position", point(area.x, area.y, scale)},
        {"size", extent(area.width, area.height, scale)},
        {"workArea",
         Json{{"position", point(work.x, work.y, scale)}, {"size", extent(work.width, work.height, scale)}}},
        {"scaleFactor", scale},
    };
}

GdkMonitor* current_monitor(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    if (gtk_widget_get_mapped(window)) return gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window));
    // Where it will appear: the monitor under the middle of its requested place.
    const GdkRectangle place = outer_rectangle(window);
    return gdk_display_get_monitor_at_point(display, place.x + place.width / 2, place.y + place.height / 2);
}

// GTK 3 applies GTK_THEME over the configured theme; either may name the
// dark variant ("Adwaita:dark", "Adwaita-dark"), and a program may ask for
// the dark variant of whatever theme is set.
std::string theme_of(GtkWidget* window) {
    auto ends_dark = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
        return text.ends_with("-dark") || text.ends_with(":dark");
    };
    if (const char* forced = g_getenv("GTK_THEME"); forced && *forced) return ends_dark(forced) ? "dark" : "light";
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(gtk_widget_get_settings(window), "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme_name, nullptr);
    const bool dark = prefer_dark || (theme_name && ends_dark(theme_name));
    g_free(theme_name);
    return dark ? "dark" : "light";
}

// Where a web view sits in its window and how big it is, in the window's
// device-independent pixels.
GdkRectangle web_view_rectangle(WebKitWebView* web_view) {
    GtkWidget* widget = GTK_WIDGET(web_view);
    GtkWidget* window = gtk_widget_get_toplevel(widget);
    GdkRectangle place{};
    if (gtk_widget_get_realized(widget) && gtk_widget_translate_coordinates(widget, window, 0, 0, &place.x, &place.y)) {
        place.width = gtk_widget_get_allocated_width(widget);
        place.height = gtk_widget_get_allocated_height(widget);
        return place;
    }
    // Never laid out yet (the window has not been shown): the web view will
    // fill the window's client area below whatever the content box holds
    // above it (the menu bar slot).
    auto [width, height] = inner_size(window);
    int above = 0;
    GList* children = gtk_container_get_children(GTK_CONTAINER(content_box_of(window)));
    for (GList* child = children; child; child = child->next) {
        auto* other = static_cast<GtkWidget*>(child->data);
        if (other == widget || !gtk_widget_get_visible(other)) continue;
        int natural = 0;
        gtk_widget_get_preferred_height_for_width(other, width, nullptr, &natural);
        above += natural;
    }
    g_list_free(children);
    return GdkRectangle{0, above, width, std::max(0, height - above)};
}

bool inspector_open(WebKitWebInspector* inspector) { return webkit_web_inspector_get_web_view(inspector) != nullptr; }

}  // namespace

void provide_window_operations(Bridge& bridge, const AppHandle& app, GtkWindows windows) {
    // A question about one window: finds it, then asks.
    auto about_window = [windows](auto question) {
        return answer([windows, question](const Call& call) -> BridgeResult {
            auto window = target_window(call, windows);
            if (!window) return window.error();
            return question(*window);
        });
    };
    auto provide = [&bridge](const char* operation, OperationHandler handler) {
        bridge.provide("window", operation, std::move(handler));
    };

    provide("list", answer([windows](const Call&) -> BridgeResult {
                Json labels = Json::array();
                for (GtkWidget* window : windows.all()) labels.push_back(window_label(window));
                return labels;
            }));
    provide("title", about_window([](GtkWidget* window) -> BridgeResult {
                const char* title = gtk_window_get_title(GTK_WINDOW(window));
                return std::string(title ? title : "");
            }));
    provide("theme", about_window([](GtkWidget* window) -> BridgeResult { return theme_of(window); }));
    provide("scaleFactor", about_window([](GtkWidget* window) -> BridgeResult { return scale_of(window); }));

    // Geometry
    provide("innerPosition", about_window([](GtkWidget* window) -> BridgeResult {
                auto [x, y] = inner_position(window);
                return point(x, y, scale_of(window));
            }));
    provide("outerPosition", about_window([](GtkWidget* window) -> BridgeResult {
                const GdkRectangle outer = outer_rectangle(window);
                return point(outer.x, outer.y, scale_of(window));
            }));
    provide("innerSize", about_window([](GtkWidget* window) -> BridgeResult {
                auto [width, height] = inner_size(window);
                return extent(width, height, scale_of(window));
            }));
    provide("outerSize", about_window([](GtkWidget* window) -> BridgeResult {
                const GdkRectangle outer = outer_rectangle(window);
                return extent(outer.width, outer.height, scale_of(window));
            }));

    // State
    provide("isAlwaysOnTop", about_window([app](GtkWidget* window) -> BridgeResult {
                const auto* settings = settings_of(app, window);
                return has_state(window, GDK_WINDOW_STATE_ABOVE, settings && settings->always_on_top);
            }));
    provide("isClosable", about_window([](GtkWidget* window) -> BridgeResult {
                return gtk_window_get_deletable(GTK_WINDOW(window)) != FALSE;
            }));
    provide("isDecorated", about_window([](GtkWidget* window) -> BridgeResult {
                return gtk_window_get_decorated(GTK_WINDOW(window)) != FALSE;
            }));
    provide("isEnabled",
            about_window([](GtkWidget* window) -> BridgeResult { return gtk_widget_get_sensitive(window) != FALSE; }));
    provide("isFocused", about_window([](GtkWidget* window) -> BridgeResult {
                return gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
            }));
    provide("isFullscreen", about_window([app](GtkWidget* window) -> BridgeResult {
                const auto* settings = settings_of(app, window);
                return has_state(window, GDK_WINDOW_STATE_FULLSCREEN, settings && settings->fullscreen);
            }));
    provide("isMaximized",
            about_window([app](GtkWidget* window) -> BridgeResult { return is_maximized(app, window); }));
    provide("isMinimized", about_window([](GtkWidget* window) -> BridgeResult {
                return has_state(window, GDK_WINDOW_STATE_ICONIFIED, false);
            }));
    // GTK 3 has no per-window switch for the maximise and minimise buttons
    // (the window manager draws them), so the answer is what the window was
    // configured with.
    provide("isMaximizable", about_window([app](GtkWidget* window) -> BridgeResult {
                const auto* settings = settings_of(app, window);
                return !settings || settings->maximizable;
            }));
    provide("isMinimizable", about_window([app](GtkWidget* window) -> BridgeResult {
                const auto* settings = settings_of(app, window);
                return !settings || settings->minimizable;
            }));
    provide("isResizable", about_window([](GtkWidget* window) -> BridgeResult {
                return gtk_window_get_resizable(GTK_WINDOW(window)) != FALSE;
            }));
    provide("isVisible",
            about_window([](GtkWidget* window) -> BridgeResult { return gtk_widget_get_visible(window) != FALSE; }));

    // Monitors and the pointer, seen from the caller's (or the named) window's display.
    provide("availableMonitors", about_window([](GtkWidget* window) -> BridgeResult {
                GdkDisplay* display = gtk_widget_get_display(window);
                Json monitors = Json::array();
                for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
                    monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
                return monitors;
            }));
    provide("currentMonitor",
            about_window([](GtkWidget* window) -> BridgeResult { return monitor_json(current_monitor(window)); }));
    // Null when no output is marked primary (RandR leaves that to the user).
    provide("primaryMonitor", about_window([](GtkWidget* window) -> BridgeResult {
                return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(window)));
            }));
    // GDK's own lookup answers the nearest monitor; a point outside every
    // monitor has none.
    provide("monitorFromPoint", answer([windows](const Call& call) -> BridgeResult {
                auto window = target_window(call, windows);
                if (!window) return window.error();
                auto x = argument<double>(call, "x");
                if (!x) return x.error();
                auto y = argument<double>(call, "y");
                if (!y) return y.error();
                GdkDisplay* display = gtk_widget_get_display(*window);
                for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
                    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
                    const int scale = gdk_monitor_get_scale_factor(monitor);
                    GdkRectangle area{};
                    gdk_monitor_get_geometry(monitor, &area);
                    const double left = area.x * scale, top = area.y * scale;
                    if (*x >= left && *x < left + area.width * scale && *y >= top && *y < top + area.height * scale)
                        return monitor_json(monitor);
                }
                return Json(nullptr);
            }));
    provide("cursorPosition", about_window([](GtkWidget* window) -> BridgeResult {
                GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
                GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
                if (!pointer) return failed("window.cursorPosition: this display has no pointer");
                double x = 0, y = 0;
                gdk_device_get_position_double(pointer, nullptr, &x, &y);
                const int scale = scale_of(window);
                return Json{{"x", x * scale}, {"y", y * scale}};
            }));

    // Android activities and iOS scenes.
    for (const char* operation : {"activityName", "sceneIdentifier"})
        provide(operation, answer([](const Call& call) -> BridgeResult { return unsupported_here(call.key); }));

    // A page-drawn title bar calls this on a double click. The window manager
    // carries out the request for a shown window; a hidden one takes it on
    // when it is shown.
    provide("toggleMaximize", about_window([app](GtkWidget* window) -> BridgeResult {
                const bool maximize = !is_maximized(app, window);
                if (!gtk_widget_get_realized(window))
                    g_object_set_data(G_OBJECT(window), maximize_pending_key, GINT_TO_POINTER(maximize ? 2 : 1));
                if (maximize) gtk_window_maximize(GTK_WINDOW(window));
                else gtk_window_unmaximize(GTK_WINDOW(window));
                return Json(nullptr);
            }));

    // Web views: each window holds one, carrying the window's label.
    bridge.provide(
        "webview", "list", answer([windows](const Call&) -> BridgeResult {
            Json views = Json::array();
            for (GtkWidget* window : windows.all())
                if (WebKitWebView* web_view = web_view_of(window))
                    views.push_back(Json{{"label", web_view_label(web_view)}, {"window", window_label(window)}});
            return views;
        }));
    bridge.provide("webview", "position", answer([windows](const Call& call) -> BridgeResult {
                       auto web_view = target_web_view(call, windows);
                       if (!web_view) return web_view.error();
                       const GdkRectangle place = web_view_rectangle(*web_view);
                       return point(place.x, place.y, scale_of(GTK_WIDGET(*web_view)));
                   }));
    bridge.provide("webview", "size", answer([windows](const Call& call) -> BridgeResult {
                       auto web_view = target_web_view(call, windows);
                       if (!web_view) return web_view.error();
                       const GdkRectangle place = web_view_rectangle(*web_view);
                       return extent(place.width, place.height, scale_of(GTK_WIDGET(*web_view)));
                   }));
    // Developer extras are switched on per web view only in builds made with
    // ORVANTA_DEVTOOLS; without them the inspector would not open, and the
    // page must hear that rather than believe it worked.
    bridge.provide("webview", "toggleDevtools", answer([windows](const Call& call) -> BridgeResult {
                       auto web_view = target_web_view(call, windows);
                       if (!web_view) return web_view.error();
                       if (!webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(*web_view)))
                           return failed("webview.toggleDevtools: the developer tools are disabled in this build");
                       WebKitWebInspector* inspector = webkit_web_view_get_inspector(*web_view);
                       if (inspector_open(inspector)) webkit_web_inspector_close(inspector);
                       else webkit_web_inspector_show(inspector);
                       return Json(nullptr);
                   }));
}

}  // namespace orvanta::shell
