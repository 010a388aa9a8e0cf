#include "platform/gtk/web_context.hpp"

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "shell/diagnostics.hpp"
#include "shell/download_name.hpp"
#include "shell/proxy_settings.hpp"

namespace orvanta::shell {

namespace {

// -- proxies ------------------------------------------------------------------

std::string settings_string(GSettings* settings, const char* key) {
    gchar* value = g_settings_get_string(settings, key);
    std::string text = value ? value : "";
    g_free(value);
    return text;
}

GnomeProxySettings::Endpoint read_endpoint(GSettings* proxy, const char* child_name) {
    GSettings* child = g_settings_get_child(proxy, child_name);
    GnomeProxySettings::Endpoint endpoint{settings_string(child, "host"), g_settings_get_int(child, "port")};
    g_object_unref(child);
    return endpoint;
}

// The desktop's proxy settings, under the condition GLib's own GNOME proxy
// resolver applies them: a GNOME session with the settings schema installed.
std::optional<GnomeProxySettings> gnome_proxy_settings() {
    const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
    if (!desktops || !std::strstr(desktops, "GNOME")) return std::nullopt;
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.system.proxy", TRUE) : nullptr;
    if (!schema) return std::nullopt;
    g_settings_schema_unref(schema);

    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    GnomeProxySettings gnome;
    gnome.mode = settings_string(proxy, "mode");
    gchar** ignore = g_settings_get_strv(proxy, "ignore-hosts");
    for (gchar** host = ignore; host && *host; ++host) gnome.ignore_hosts.emplace_back(*host);
    g_strfreev(ignore);
    gnome.http = read_endpoint(proxy, "http");
    gnome.https = read_endpoint(proxy, "https");
    gnome.ftp = read_endpoint(proxy, "ftp");
    gnome.socks = read_endpoint(proxy, "socks");
    GSettings* http = g_settings_get_child(proxy, "http");
    gnome.http_authentication = g_settings_get_boolean(http, "use-authentication");
    gnome.http_user = settings_string(http, "authentication-user");
    gnome.http_password = settings_string(http, "authentication-password");
    g_object_unref(http);
    g_object_unref(proxy);
    return gnome;
}

// -- downloads ----------------------------------------------------------------

// Downloads that wait for their turn while one save dialog is open; a page
// that starts more than this at once gets the rest cancelled.
constexpr std::size_t most_waiting_downloads = 8;

struct SaveDialogs {
    std::function<GtkWindow*()> main_window;
    std::deque<WebKitDownload*> waiting;  // each holds a reference
    bool asking = false;
};

const char* const suggested_name_key = "orvanta-suggested-name";
const char* const finished_key = "orvanta-finished";

std::string download_folder() {
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (folder && g_file_test(folder, G_FILE_TEST_IS_DIR)) return folder;
    return g_get_home_dir();
}

GtkWindow* dialog_parent(SaveDialogs& dialogs, WebKitDownload* download) {
    if (WebKitWebView* web_view = webkit_download_get_web_view(download)) {
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web_view));
        if (top && gtk_widget_is_toplevel(top)) return GTK_WINDOW(top);
    }
    return dialogs.main_window ? dialogs.main_window() : nullptr;
}

void ask_next(SaveDialogs& dialogs);

struct Question {
    SaveDialogs& dialogs;
    WebKitDownload* download;  // a reference of its own
};

void answered(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* question = static_cast<Question*>(data);
    WebKitDownload* download = question->download;
    gchar* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)) : nullptr;
    if (uri) {
        // The dialog has asked before accepting an existing file. WebKit
        // treats a file that exists without this permission as a failure
        // and deletes it, so the permission follows what the user saw.
        GFile* file = g_file_new_for_uri(uri);
        webkit_download_set_allow_overwrite(download, g_file_query_exists(file, nullptr));
        g_object_unref(file);
        webkit_download_set_destination(download, uri);
        g_free(uri);
    } else {
        // Nothing has been written yet: a download without a destination
        // leaves no file behind.
        webkit_download_cancel(download);
    }
    g_object_unref(download);
    g_object_unref(dialog);
    SaveDialogs& dialogs = question->dialogs;
    delete question;
    dialogs.asking = false;
    ask_next(dialogs);
}

void ask_next(SaveDialogs& dialogs) {
    while (!dialogs.asking && !dialogs.waiting.empty()) {
        WebKitDownload* download = dialogs.waiting.front();
        dialogs.waiting.pop_front();
        // Cancelled or failed while it waited.
        if (g_object_get_data(G_OBJECT(download), finished_key)) {
            g_object_unref(download);
            continue;
        }
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Save Download", dialog_parent(dialogs, download),
                                                                   GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_folder(chooser, download_folder().c_str());
        const auto* suggested = static_cast<const char*>(g_object_get_data(G_OBJECT(download), suggested_name_key));
        gtk_file_chooser_set_current_name(chooser, safe_download_name(suggested ? suggested : "").c_str());
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        auto* question = new Question{dialogs, download};
        g_signal_connect(dialog, "response", G_CALLBACK(answered), question);
        dialogs.asking = true;
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    }
}

// Answered later, by the dialog: returning TRUE without a destination holds
// the download until webkit_download_set_destination or _cancel.
gboolean decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto& dialogs = *static_cast<SaveDialogs*>(data);
    if (dialogs.waiting.size() >= most_waiting_downloads) {
        webkit_download_cancel(download);
        return TRUE;
    }
    g_object_set_data_full(G_OBJECT(download), suggested_name_key, g_strdup(suggested ? suggested : ""), g_free);
    dialogs.waiting.push_back(WEBKIT_DOWNLOAD(g_object_ref(download)));
    ask_next(dialogs);
    return TRUE;
}

void download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(decide_destination), data);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* finished, gpointer) {
                         g_object_set_data(G_OBJECT(finished), finished_key, GINT_TO_POINTER(1));
                     }),
                     nullptr);
}

}  // namespace

void use_user_proxies_except_loopback(WebKitWebsiteDataManager* manager) {
    const auto user = user_proxy_settings(gnome_proxy_settings(), [](const char* name) -> std::optional<std::string> {
        const char* value = g_getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
    if (user.mode == ProxySettings::Mode::Automatic)
        diagnostics().warn(
            "The desktop's automatic proxy configuration is not used: it could send the server's loopback address "
            "to a proxy. Pages are loaded without a proxy.");
    const auto settings = web_view_proxy_settings(user);
    if (settings.mode != ProxySettings::Mode::Manual) {
        webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        return;
    }
    std::vector<const char*> ignore_hosts;
    for (const auto& host : settings.ignore_hosts) ignore_hosts.push_back(host.c_str());
    ignore_hosts.push_back(nullptr);
    WebKitNetworkProxySettings* proxies = webkit_network_proxy_settings_new(
        settings.default_proxy.empty() ? nullptr : settings.default_proxy.c_str(), ignore_hosts.data());
    for (const auto& [scheme, uri] : settings.scheme_proxies)
        webkit_network_proxy_settings_add_proxy_for_scheme(proxies, scheme.c_str(), uri.c_str());
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxies);
    webkit_network_proxy_settings_free(proxies);
}

void forget_stored_responses(WebKitWebsiteDataManager* manager, std::function<void(std::string error)> done) {
    const auto responses =
        WebKitWebsiteDataTypes(WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE |
                               WEBKIT_WEBSITE_DATA_OFFLINE_APPLICATION_CACHE |
                               WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DOM_CACHE);
    webkit_website_data_manager_clear(
        manager, responses, 0, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(std::string)>> done(
                static_cast<std::function<void(std::string)>*>(data));
            GError* error = nullptr;
            std::string text;
            if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error))
                text = error ? error->message : "unknown error";
            if (error) g_error_free(error);
            (*done)(text);
        },
        new std::function<void(std::string)>(std::move(done)));
}

void ask_where_downloads_go(WebKitWebContext* context, std::function<GtkWindow*()> main_window) {
    // Lives as long as the web context, which is the process.
    auto* dialogs = new SaveDialogs{std::move(main_window), {}, false};
    g_signal_connect(context, "download-started", G_CALLBACK(download_started), dialogs);
}

}  // namespace orvanta::shell
