/*
 * Applies three independent policies to WebKit objects the caller passes in: network proxies,
 * cleared caches and a content filter for the gateway's port. The proxy part runs synchronously:
 * GNOME settings and environment variables are gathered, reduced to one setting for web views, and
 * handed to the data manager. The other two start asynchronous WebKit operations and return at
 * once. Their callbacks run later from the main loop and report through `done`, so a caller that
 * needs the result before loading a page has to wait for it.
 */
#include "platform/gtk/web_context.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "readiness/gateway_address.hpp"
#include "shell/diagnostics.hpp"
#include "shell/proxy_settings.hpp"

namespace orvanta::shell {

namespace {

// -- proxies ------------------------------------------------------------------

std::string settings_string(GSettings* settings, const char* key) {
    // GSettings returns a newly allocated string, so it is copied and then freed here.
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
    // The variable is a colon-separated list, so a substring search also accepts values such as
    // "ubuntu:GNOME".
    if (!desktops || !std::strstr(desktops, "GNOME")) return std::nullopt;
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    // g_settings_new() aborts the process when a schema is not installed, so its presence is
    // checked first. The schema itself is not used further and is released straight away.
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
    // User name and password are read from the "http" child alone; the other endpoints contribute
    // just host and port.
    GSettings* http = g_settings_get_child(proxy, "http");
    gnome.http_authentication = g_settings_get_boolean(http, "use-authentication");
    gnome.http_user = settings_string(http, "authentication-user");
    gnome.http_password = settings_string(http, "authentication-password");
    g_object_unref(http);
    g_object_unref(proxy);
    return gnome;
}

}  // namespace

void use_user_proxies_except_loopback(WebKitWebsiteDataManager* manager) {
    // An unset variable gives nullopt, while one set to nothing gives an empty string, so the two
    // cases stay distinct.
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
    // No proxy is set explicitly, because WebKit's default mode would follow the system's proxy
    // settings by itself.
    if (settings.mode != ProxySettings::Mode::Manual) {
        webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        return;
    }
    // WebKit expects a null-terminated array, so two hosts make three entries. The pointers borrow
    // from `settings`, which has to stay unchanged until the call below returns.
    std::vector<const char*> ignore_hosts;
    for (const auto& host : settings.ignore_hosts) ignore_hosts.push_back(host.c_str());
    ignore_hosts.push_back(nullptr);
    // Null means there is no default proxy: then just the schemes added below go through one.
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
    // A timespan of 0 clears the data whatever its age. The callback is moved to the heap because
    // this function returns before the clearing ends.
    webkit_website_data_manager_clear(
        manager, responses, 0, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes back the heap copy made for the call, so it is freed once `done` has run, on
            // success and failure alike.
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

void keep_gateway_on_its_address(WebKitUserContentManager* manager, std::function<void(std::string error)> done) {
    // The web view's content rules (WebKit's content blockers): block every
    // address on the gateway's port, then take the gateway's own address
    // back out. The port is matched where it ends ("[/?#]" always follows
    // it in a canonical URL), whatever the scheme and host before it.
    const std::string port = std::to_string(readiness::GATEWAY_PORT);
    // (JSON strings, so each "\\" is one backslash of the pattern.)
    const std::string rules = R"([{"trigger": {"url-filter": "^[a-z]+://[^/]*:)" + port +
                              R"([/?#]"}, "action": {"type": "block"}},)"
                              R"({"trigger": {"url-filter": "^[a-z]+://127\\.0\\.0\\.1:)" +
                              port + R"([/?#]"}, "action": {"type": "ignore-previous-rules"}}])";
    // The store keeps the compiled filter on disk in this folder, under the user's cache
    // directory.
    gchar* folder = g_build_filename(g_get_user_cache_dir(), "orvanta", "content-rules", nullptr);
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(folder);
    g_free(folder);
    // g_bytes_new() copies the text, so `rules` may go out of scope while the save is still
    // running.
    GBytes* source = g_bytes_new(rules.data(), rules.size());
    struct Pending {
        // Held without a reference: the manager has to outlive the save, as the callback adds the
        // filter to it.
        WebKitUserContentManager* manager;
        std::function<void(std::string)> done;
    };
    webkit_user_content_filter_store_save(
        store, "gateway-address", source, nullptr,
        +[](GObject* source_object, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            auto* store = WEBKIT_USER_CONTENT_FILTER_STORE(source_object);
            GError* error = nullptr;
            std::string text;
            if (WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(store, result, &error)) {
                // The manager takes its own reference to the filter, so ours is dropped next.
                webkit_user_content_manager_add_filter(pending->manager, filter);
                webkit_user_content_filter_unref(filter);
            } else {
                text = error ? error->message : "unknown error";
            }
            if (error) g_error_free(error);
            // Drops the reference from webkit_user_content_filter_store_new(), kept until now
            // because the finish call needs the store.
            g_object_unref(store);
            // Comes after the filter is added, so an empty text means that later loads are already
            // subject to it.
            pending->done(text);
        },
        new Pending{manager, std::move(done)});
    g_bytes_unref(source);
}

}  // namespace orvanta::shell
