// The Linux backend: GTK 3 windows hosting WebKit2GTK web views.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <cassert>
#include <csignal>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/gtk/activation.hpp"
#include "platform/gtk/app_icon.hpp"
#include "platform/gtk/bridge_gtk.hpp"
#include "platform/gtk/content_scheme.hpp"
#include "platform/gtk/downloads.hpp"
#include "platform/gtk/error_dialog.hpp"
#include "platform/gtk/icon.hpp"
#include "platform/gtk/tray.hpp"
#include "platform/gtk/web_context.hpp"
#include "platform/posix/own_command_line.hpp"
#include "platform/runtime.hpp"
#include "shell/diagnostics.hpp"

namespace orvanta::shell {

namespace {

bool is_minimized(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    return gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED);
}

guint32 focus_timestamp(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    // Window managers refuse to raise a window for a request without a real
    // timestamp (focus-stealing prevention); the server's clock is the honest one.
    if (GdkWindow* gdk_window = gtk_widget_get_window(window); gdk_window && GDK_IS_X11_WINDOW(gdk_window))
        return gdk_x11_get_server_time(gdk_window);
#endif
    (void)window;
    return GDK_CURRENT_TIME;
}

bool on_wayland(GtkWidget* widget) {
#ifdef GDK_WINDOWING_WAYLAND
    return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget));
#else
    (void)widget;
    return false;
#endif
}

// Set on a web view once it has shown anything but the packaged pages (the
// server's interface): from then on it never goes back to them.
const char* const left_packaged_pages_key = "orvanta-left-packaged-pages";

void mark_left_packaged_pages(WebKitWebView* web_view) {
    g_object_set_data(G_OBJECT(web_view), left_packaged_pages_key, GINT_TO_POINTER(1));
}

// Once the window has switched to the server's interface, nothing takes it
// back to a packaged page: not history.back() (which WebKit does not check
// against the page's origin), not a request of ours.
gboolean refuse_return_to_packaged_pages(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    if (!g_object_get_data(G_OBJECT(web_view), left_packaged_pages_key)) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!has_scheme_and_host(uri, config::packaged_scheme, nullptr) || is_leaving_reload(web_view, uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Leaves a packaged page for `url` without leaving it in the window's
// history (see leave_packaged_page).
void replace_packaged_page(WebKitWebView* web_view, const std::string& url) {
    mark_left_packaged_pages(web_view);
    if (!webkit_settings_get_enable_javascript(webkit_web_view_get_settings(web_view))) {
        // Scripts are off: an ordinary load, with the history entry it makes.
        webkit_web_view_load_uri(web_view, url.c_str());
        return;
    }
    leave_packaged_page(web_view, url);
}

// A window of ours: GTK owns the widget, and destroys it with the window.
struct GtkWindowRecord final : NativeWindow {
    explicit GtkWindowRecord(GtkWidget* window) : widget(window) {}
    GtkWidget* widget;
};

GtkWidget* widget_of(NativeWindow& window) { return static_cast<GtkWindowRecord&>(window).widget; }

class GtkRuntime final : public Runtime, public std::enable_shared_from_this<GtkRuntime> {
public:
    Result<> connect_desktop() override {
        // WebKit names the folders of what pages store after the program:
        // "orvanta" keeps them where every earlier version put them.
        g_set_prgname("orvanta");
        if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display: " + displays_tried()};
        g_set_application_name(context.settings.product_name.c_str());
        use_window_icons();
        publish_bridge();
        prepare_web_context();
        use_application_identifier();
        return {};
    }

    void run_native_loop(std::function<void()> first) override {
        first_ = std::move(first);
        // Logging out or a terminal's Ctrl+C ends the application the orderly
        // way, so the server is stopped as on any other exit.
        for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
            g_unix_signal_add(signal_number, on_termination_signal, this);
        g_idle_add_full(
            G_PRIORITY_HIGH,
            +[](gpointer self) {
                std::exchange(static_cast<GtkRuntime*>(self)->first_, nullptr)();
                return gboolean(G_SOURCE_REMOVE);
            },
            this, nullptr);
        gtk_main();
    }

    void wake_loop() override { g_idle_add_full(G_PRIORITY_DEFAULT, run_queued_work, this, nullptr); }

    void quit_loop() override { gtk_main_quit(); }

    void carry_out(NativeWindow& record, WindowRequest request) override {
        GtkWidget* window = widget_of(record);
        // Within a launcher's or a panel's activation, the first request
        // that acts carries its token (platform/gtk/activation.hpp).
        switch (request) {
        case WindowRequest::Show:
            if (!gtk_widget_get_visible(window)) {
                activate_with_pending_token(window);
                gtk_widget_show(window);
            }
            break;
        case WindowRequest::Unminimize: gtk_window_deiconify(GTK_WINDOW(window)); break;
        case WindowRequest::Focus: focus(window); break;
        }
    }

    void navigate_window(const std::string& label, NativeWindow& window, const std::string& url) override {
        // The server's pages load only once nothing stored from an
        // earlier run can answer for them, and only from its address.
        if (!stored_responses_forgotten_ && !is_packaged_page(url.c_str())) {
            held_navigations_[label] = url;
            return;
        }
        load(widget_of(window), url);
    }

    void destroy_window(NativeWindow& window) override { gtk_widget_destroy(widget_of(window)); }

    // Runs the program again in place of this process, with the command line
    // it was started with. Descriptors are close-on-exec, so the new image
    // starts clean and takes the single-instance lock afresh. After an update
    // the program is the new one at the installation's path (/proc/self/exe
    // would name the old, replaced file).
    Result<> start_again(const std::string& program) override {
        std::vector<std::string> arguments = own_command_line();
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(program.empty() ? "/proc/self/exe" : program.c_str(), argv.data());
        return Error{std::strerror(errno)};
    }

    [[noreturn]] void end_process(int exit_code) override { _exit(exit_code); }

    Result<> create_tray_icon(const AppHandle& app, TrayIconSpec spec) override {
        assert(is_ui_thread() && "the tray is made on the UI thread only");
        return create_tray(app, std::move(spec));
    }

    void show_error_message(const std::string& title, const std::string& message) override {
        if (is_ui_thread()) {
            GtkWidget* dialog = make_error_dialog(title, message);
            gtk_dialog_run(GTK_DIALOG(dialog));
            gtk_widget_destroy(dialog);
            return;
        }
        auto dismissed = std::make_shared<std::promise<void>>();
        auto done = dismissed->get_future();
        dispatch([title, message, dismissed] {
            GtkWidget* dialog = make_error_dialog(title, message);
            g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
            // A dialog destroyed by other means sends no response; destroy covers both.
            auto* keeper = new std::shared_ptr<std::promise<void>>(dismissed);
            g_signal_connect_data(
                dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                    static_cast<std::shared_ptr<std::promise<void>>*>(data)->get()->set_value();
                }),
                keeper,
                [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<void>>*>(data); },
                GConnectFlags(0));
            gtk_widget_show_all(dialog);
        });
        done.wait();
    }

private:
    static void focus(GtkWidget* window) {
        if (!gtk_widget_get_visible(window) || is_minimized(window)) return;
        // Wayland tells a client neither that its window is minimised nor,
        // reliably, that another has the focus: with a token, activate anyway
        // (it is also how the compositor learns that the launch is over).
        if (on_wayland(window) && activate_with_pending_token(window)) return;
        if (gtk_window_is_active(GTK_WINDOW(window)) || activation_needs_no_focus_request()) return;
        activate_with_pending_token(window);
        gtk_window_present_with_time(GTK_WINDOW(window), focus_timestamp(window));
    }

    // Desktops draw a window's icon anywhere from 16 pixels (title bars) to
    // 256 (task switchers, docks at 2x). Installed, the theme's icon scales to
    // each; otherwise the sizes compiled in, and the built-in 32x32 image
    // when even those are missing.
    void use_window_icons() {
        const std::string& name = context.settings.identifier;
        if (installed_icon_exists(name)) {
            gtk_window_set_default_icon_name(name.c_str());
            return;
        }
        GList* sizes = nullptr;
        for (GdkPixbuf* icon : application_icon_pixbufs({16, 32, 48, 64, 128, 256})) sizes = g_list_append(sizes, icon);
        if (!sizes) {
            if (GdkPixbuf* icon = pixbuf_from_icon(&context.window_icon)) sizes = g_list_append(sizes, icon);
        }
        if (sizes) gtk_window_set_default_icon_list(sizes);
        g_list_free_full(sizes, g_object_unref);
    }

    // The displays GTK was pointed at, e.g. `Wayland display "wayland-0",
    // X11 display ":0"`.
    static std::string displays_tried() {
        std::string tried;
        for (auto [kind, variable] : {std::pair{"Wayland", "WAYLAND_DISPLAY"}, std::pair{"X11", "DISPLAY"}}) {
            const char* name = std::getenv(variable);
            if (!name || !*name) continue;
            tried += (tried.empty() ? "" : ", ") + std::string(kind) + " display \"" + name + "\"";
        }
        return tried.empty() ? "neither WAYLAND_DISPLAY nor DISPLAY is set" : tried;
    }

    // Every desktop finds the application's entry, icon and name by one
    // identifier: the desktop entry is <identifier>.desktop, and windows
    // carry it as their Wayland app id and X11 class (the windows are made
    // after this, and GTK reads both when it makes one).
    void use_application_identifier() {
        const std::string& identifier = context.settings.identifier;
        g_set_prgname(identifier.c_str());
        gdk_set_program_class(identifier.c_str());
    }

    GtkWidget* find_window(const std::string& label) {
        NativeWindow* window = window_record(label);
        return window ? widget_of(*window) : nullptr;
    }

    std::vector<GtkWidget*> windows_snapshot() {
        std::vector<GtkWidget*> windows;
        for (auto& [label, window] : window_records()) windows.push_back(widget_of(*window));
        return windows;
    }

    static void load(GtkWidget* window, const std::string& url) {
        WebKitWebView* web_view = web_view_of(window);
        if (!is_packaged_page(url.c_str()) && is_packaged_page(webkit_web_view_get_uri(web_view))) {
            replace_packaged_page(web_view, url);
            return;
        }
        webkit_web_view_load_uri(web_view, url.c_str());
    }

    // Proxies, stored responses, the gateway's address and downloads,
    // before any page loads.
    void prepare_web_context() {
        WebKitWebContext* web_context = webkit_web_context_get_default();
        WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(web_context);
        // First: setting the proxies brings up the manager's data store, which
        // clearing uses without creating it (WebKitGTK 2.50 crashes otherwise).
        use_user_proxies_except_loopback(data);
        ask_where_downloads_go(web_context, [this]() -> GtkWindow* {
            auto windows = windows_snapshot();
            return windows.empty() ? nullptr : GTK_WINDOW(windows.front());
        });
        forget_stored_responses(data, [this](const std::string& error) {
            if (!error.empty()) diagnostics().warn("Failed to clear the web view's stored responses: {}", error);
            keep_gateway_on_its_address(content_manager_, [this](const std::string& error) {
                if (!error.empty())
                    diagnostics().warn("Failed to keep the web view on the gateway's address: {}", error);
                stored_responses_forgotten_ = true;
                for (auto& [label, url] : std::exchange(held_navigations_, {}))
                    if (GtkWidget* window = find_window(label)) load(window, url);
            });
        });
    }

    void create_window(const config::WindowSettings& settings) override {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* gtk_window = GTK_WINDOW(window);
        gtk_window_set_title(gtk_window, settings.title.c_str());
        gtk_window_set_default_size(gtk_window, settings.inner_size.width, settings.inner_size.height);
        GdkGeometry limits{};
        int hints = 0;
        if (settings.min_inner_size) {
            limits.min_width = settings.min_inner_size->width;
            limits.min_height = settings.min_inner_size->height;
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (settings.max_inner_size) {
            limits.max_width = settings.max_inner_size->width;
            limits.max_height = settings.max_inner_size->height;
            hints |= GDK_HINT_MAX_SIZE;
        }
        if (hints) gtk_window_set_geometry_hints(gtk_window, nullptr, &limits, GdkWindowHints(hints));
        if (settings.centered) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
        gtk_window_set_resizable(gtk_window, settings.resizable);
        gtk_window_set_decorated(gtk_window, settings.decorations);
        gtk_window_set_deletable(gtk_window, settings.closable);
        gtk_window_set_focus_on_map(gtk_window, settings.focused);
        gtk_window_set_accept_focus(gtk_window, settings.focusable);
        gtk_window_set_keep_above(gtk_window, settings.always_on_top);
        gtk_window_set_keep_below(gtk_window, settings.always_on_bottom);
        gtk_window_set_skip_taskbar_hint(gtk_window, settings.skip_taskbar);
        if (settings.visible_on_all_workspaces) gtk_window_stick(gtk_window);
        if (settings.maximized) gtk_window_maximize(gtk_window);
        if (settings.fullscreen) gtk_window_fullscreen(gtk_window);
        // No GTK counterpart, left to the window manager or the web view's
        // defaults: per-window minimise/maximise buttons, the drop shadow,
        // protection from screen capture, zoom hot keys (WebKitGTK binds none),
        // form autofill, browser extensions. Drag-and-drop is WebKit's default.

        auto* web_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_manager_));
        WebKitSettings* web_settings = webkit_web_view_get_settings(web_view);
        webkit_settings_set_enable_javascript(web_settings, settings.javascript);
#ifdef ORVANTA_DEVTOOLS
        webkit_settings_set_enable_developer_extras(web_settings, TRUE);
#endif
        // A box, so that a menu bar can go above the web view later.
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(web_view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_show(GTK_WIDGET(web_view));
        gtk_widget_show(box);

        // The window's one web view carries the window's label.
        g_object_set_data_full(G_OBJECT(window), "orvanta-label", g_strdup(settings.label.c_str()), g_free);
        g_object_set_data_full(G_OBJECT(web_view), "orvanta-label", g_strdup(settings.label.c_str()), g_free);
        g_object_set_data(G_OBJECT(window), "orvanta-web-view", web_view);
        g_object_set_data(G_OBJECT(window), "orvanta-content-box", box);
        g_signal_connect(web_view, "load-changed",
                         G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                             if (event != WEBKIT_LOAD_COMMITTED) return;
                             // A new document: what the old one registered ends with it.
                             static_cast<GtkRuntime*>(self)->document_replaced(web_view_label(view));
                             if (!is_packaged_page(webkit_web_view_get_uri(view))) mark_left_packaged_pages(view);
                         }),
                         this);
        g_signal_connect(web_view, "decide-policy", G_CALLBACK(refuse_return_to_packaged_pages), nullptr);
        webkit_web_view_load_uri(web_view, config::packaged_page_uri(settings.start_page).c_str());

        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* destroyed, gpointer self) {
                             static_cast<GtkRuntime*>(self)->window_destroyed(destroyed);
                         }),
                         this);
        add_window(settings.label, std::make_unique<GtkWindowRecord>(window));
        if (settings.visible) gtk_widget_show(window);
    }

    // The window's close button destroys it at once.
    void window_destroyed(GtkWidget* window) { window_closed(window_label(window)); }

    void document_replaced(const std::string& label) {
        assert(is_ui_thread());
        if (!bridge_) return;
        bridge_->events().forget_web_view(label);
        bridge_->resources().close_all(label);
    }

    // Publishes `window.orvanta` in every page and answers its calls: the
    // core assembles the bridge, GTK carries the calls and does its share.
    void publish_bridge() {
        const AppHandle app(shared_from_this());
        bridge_ = assemble_bridge(app, command_handler,
                                  BackendOperations{
                                      user_directory,
                                      [this, app](Bridge& bridge) {
                                          GtkWindows windows{
                                              [this](const std::string& label) { return find_window(label); },
                                              [this] { return windows_snapshot(); },
                                          };
                                          provide_window_operations(bridge, app, windows);
                                          provide_menu_operations(bridge, app, windows);
                                      },
                                  });

        register_content_scheme(webkit_web_context_get_default(), *context.packaged_content, bridge_.get(),
                                [this](std::function<void()> fn) { dispatch(std::move(fn)); });
        content_manager_ = webkit_user_content_manager_new();
        WebKitUserScript* script =
            webkit_user_script_new(bridge_->page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_manager_, script);
        webkit_user_script_unref(script);
    }

    static GUserDirectory glib_user_directory(UserFolder folder) {
        switch (folder) {
        case UserFolder::Audio: return G_USER_DIRECTORY_MUSIC;
        case UserFolder::Desktop: return G_USER_DIRECTORY_DESKTOP;
        case UserFolder::Document: return G_USER_DIRECTORY_DOCUMENTS;
        case UserFolder::Download: return G_USER_DIRECTORY_DOWNLOAD;
        case UserFolder::Picture: return G_USER_DIRECTORY_PICTURES;
        case UserFolder::Public: return G_USER_DIRECTORY_PUBLIC_SHARE;
        case UserFolder::Template: return G_USER_DIRECTORY_TEMPLATES;
        case UserFolder::Video: return G_USER_DIRECTORY_VIDEOS;
        }
        return G_USER_N_DIRECTORIES;
    }

    static std::optional<std::string> user_directory(UserFolder folder) {
        const GUserDirectory directory = glib_user_directory(folder);
        if (directory == G_USER_N_DIRECTORIES) return std::nullopt;
        const char* path = g_get_user_special_dir(directory);
        if (!path) return std::nullopt;
        return std::string(path);
    }

    static gboolean on_termination_signal(gpointer self) {
        static_cast<GtkRuntime*>(self)->exit_requested(0);
        return G_SOURCE_CONTINUE;
    }

    static gboolean run_queued_work(gpointer self) {
        static_cast<GtkRuntime*>(self)->run_queued();
        return G_SOURCE_REMOVE;
    }

    std::function<void()> first_;
    std::unique_ptr<Bridge> bridge_;
    WebKitUserContentManager* content_manager_ = nullptr;
    bool stored_responses_forgotten_ = false;
    std::map<std::string, std::string> held_navigations_;  // label -> address, until then
};

}  // namespace

std::string window_label(GtkWidget* window) {
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "orvanta-label"));
    return label ? label : "";
}

std::string web_view_label(WebKitWebView* web_view) {
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(web_view), "orvanta-label"));
    return label ? label : "";
}

WebKitWebView* web_view_of(GtkWidget* window) {
    return static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(window), "orvanta-web-view"));
}

GtkBox* content_box_of(GtkWidget* window) {
    return static_cast<GtkBox*>(g_object_get_data(G_OBJECT(window), "orvanta-content-box"));
}

std::shared_ptr<Runtime> make_runtime() { return std::make_shared<GtkRuntime>(); }

}  // namespace orvanta::shell
