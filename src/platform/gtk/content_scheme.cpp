#include "platform/gtk/content_scheme.hpp"

#include <libsoup/soup.h>

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/scheme_service.hpp"
#include "platform/gtk/bridge_gtk.hpp"

namespace orvanta::shell {

namespace {

struct SchemeHandlers {
    const config::PackagedContent& content;
    Bridge* bridge;
    std::function<void(std::function<void()>)> to_ui_thread;
};

void finish(WebKitURISchemeRequest* request, const SchemeResponse& answer) {
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    const auto status = static_cast<guint>(answer.status);
    webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    // The MIME type above is for the web view alone; a page's fetch() sees only
    // headers, so the type goes there too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    for (const auto& [name, value] : answer.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Reads at most `limit + 1` bytes, so an oversized body is recognised without
// holding more than that.
std::string read_body(WebKitURISchemeRequest* request, std::size_t limit) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) return {};
    std::string text(limit + 1, '\0');
    gsize read = 0;
    g_input_stream_read_all(body, text.data(), text.size(), &read, nullptr, nullptr);
    text.resize(read);
    g_object_unref(body);
    return text;
}

// Where a web view is going once its packaged page has reloaded.
struct Leaving {
    std::string reload_uri;  // the page's address, without its fragment
    std::string target;
};

const char* const leaving_key = "orvanta-leaving-packaged-page";

std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

Leaving* leaving_of(WebKitWebView* web_view) {
    return static_cast<Leaving*>(g_object_get_data(G_OBJECT(web_view), leaving_key));
}

// The page that answers the leaving reload: it replaces itself (and so its
// history entry) with the target.
SchemeResponse leaving_page(const std::string& target) {
    std::string address = nlohmann::json(target).dump();
    // Inside a script element, "</script" would end it early.
    for (std::size_t at = 0; (at = address.find('<', at)) != std::string::npos;) address.replace(at, 1, "\\u003c");
    SchemeResponse page;
    page.content_type = "text/html; charset=utf-8";
    page.headers = {{"Content-Security-Policy", "default-src 'none'; script-src 'unsafe-inline'"},
                    {"Cache-Control", "no-store"}};
    page.body = "<!doctype html><meta charset=\"utf-8\"><script>location.replace(" + address + ")</script>";
    return page;
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& handlers = *static_cast<const SchemeHandlers*>(data);
    if (WebKitWebView* web_view = webkit_uri_scheme_request_get_web_view(request)) {
        const Leaving* leaving = leaving_of(web_view);
        if (leaving && without_fragment(webkit_uri_scheme_request_get_uri(request)) == leaving->reload_uri) {
            const SchemeResponse page = leaving_page(leaving->target);
            g_object_set_data(G_OBJECT(web_view), leaving_key, nullptr);  // once
            finish(request, page);
            return;
        }
    }
    SchemeRequest asked;
    asked.uri = webkit_uri_scheme_request_get_uri(request);
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) asked.method = method;
    // Set by the web view itself: the document (or frame) that asked.
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* origin = soup_message_headers_get_one(headers, "Origin")) asked.origin = origin;
    if (WebKitWebView* web_view = webkit_uri_scheme_request_get_web_view(request)) {
        asked.web_view_label = web_view_label(web_view);
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web_view));
        if (top && gtk_widget_is_toplevel(top)) asked.window_label = window_label(top);
    }
    // The request stays alive until it is answered, which a bridge call may
    // do later, from a worker.
    g_object_ref(request);
    asked.read_body = [request](std::size_t limit) { return read_body(request, limit); };
    auto respond = [request, to_ui_thread = handlers.to_ui_thread](SchemeResponse answer) {
        auto answer_now = [request, answer = std::move(answer)] {
            finish(request, answer);
            g_object_unref(request);
        };
        if (to_ui_thread) to_ui_thread(std::move(answer_now));
        else answer_now();
    };
    serve_scheme_request(handlers.bridge, handlers.content, std::move(asked), std::move(respond));
}

// WebKit reloads only a committed document: a reload asked for after a
// page's answer went out but before the page committed does nothing, and the
// page would stay. So a leave still pending when a packaged page commits is
// asked for again, of the page that is there now.
void leave_once_committed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    Leaving* leaving = leaving_of(web_view);
    if (!leaving) return;
    const char* current = webkit_web_view_get_uri(web_view);
    if (!is_packaged_page(current)) {
        // Gone already; whatever shows now is not ours to replace.
        g_object_set_data(G_OBJECT(web_view), leaving_key, nullptr);
        return;
    }
    leaving->reload_uri = without_fragment(current);
    webkit_web_view_reload(web_view);
}

}  // namespace

bool has_scheme_and_host(const char* uri, const char* scheme, const char* host) {
    if (!uri) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* parsed_host = g_uri_get_host(parsed);
    const bool matches = g_ascii_strcasecmp(g_uri_get_scheme(parsed), scheme) == 0 &&
                         (!host || (parsed_host && g_ascii_strcasecmp(parsed_host, host) == 0));
    g_uri_unref(parsed);
    return matches;
}

bool is_packaged_page(const char* uri) {
    return has_scheme_and_host(uri, config::packaged_scheme, config::packaged_host);
}

void leave_packaged_page(WebKitWebView* web_view, const std::string& url) {
    const char* current = webkit_web_view_get_uri(web_view);
    auto* leaving = new Leaving{std::string(without_fragment(current ? current : "")), url};
    g_object_set_data_full(G_OBJECT(web_view), leaving_key, leaving,
                           [](gpointer data) { delete static_cast<Leaving*>(data); });
    if (!g_signal_handler_find(web_view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                               reinterpret_cast<gpointer>(leave_once_committed), nullptr))
        g_signal_connect(web_view, "load-changed", G_CALLBACK(leave_once_committed), nullptr);
    webkit_web_view_reload(web_view);
}

bool is_leaving_reload(WebKitWebView* web_view, const char* uri) {
    const Leaving* leaving = leaving_of(web_view);
    return leaving && uri && without_fragment(uri) == leaving->reload_uri;
}

void register_content_scheme(WebKitWebContext* context, const config::PackagedContent& content, Bridge* bridge,
                             std::function<void(std::function<void()>)> to_ui_thread) {
    // Lives as long as the web context, which is the process.
    auto* handlers = new SchemeHandlers{content, bridge, std::move(to_ui_thread)};
    webkit_web_context_register_uri_scheme(context, config::packaged_scheme, serve, handlers,
                                           [](gpointer data) { delete static_cast<SchemeHandlers*>(data); });
    // Only pages of our own scheme may show, frame or fetch its pages; a page
    // from the gateway or anywhere else cannot reach them. ("local" would also
    // block the scheme's same-origin fetches, which packaged pages need.)
    webkit_security_manager_register_uri_scheme_as_display_isolated(webkit_web_context_get_security_manager(context),
                                                                    config::packaged_scheme);
}

}  // namespace orvanta::shell
