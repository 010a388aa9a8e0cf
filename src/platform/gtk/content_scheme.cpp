#include "platform/gtk/content_scheme.hpp"

#include <cstring>

#include <libsoup/soup.h>

namespace orvanta::shell {

namespace {

struct SchemeHandlers {
    const config::PackagedContent& content;
    BridgeRequestHandler on_bridge_request;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& handlers = *static_cast<const SchemeHandlers*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
    const bool for_bridge = host && std::strcmp(host, config::bridge_host) == 0 && handlers.on_bridge_request;
    const config::PackagedEntry* entry = nullptr;
    if (host && std::strcmp(host, config::packaged_host) == 0) entry = handlers.content.find(g_uri_get_path(parsed));
    if (parsed) g_uri_unref(parsed);

    if (for_bridge) {
        handlers.on_bridge_request(request);
        return;
    }

    if (entry) {
        if (auto page = config::decompress(*entry)) {
            finish_scheme_request(request, 200, *page, std::string(entry->mime_type));
            return;
        }
    }
    finish_scheme_request(request, 404, "Not Found", "text/plain");
}

}  // namespace

void finish_scheme_request(WebKitURISchemeRequest* request, guint status, std::string_view body,
                           const std::string& content_type, const SchemeHeaders& extra_headers) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // The MIME type above is for the web view alone; a page's fetch() sees only
    // headers, so the type goes there too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    for (const auto& [name, value] : extra_headers) soup_message_headers_replace(headers, name, value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void register_content_scheme(WebKitWebContext* context, const config::PackagedContent& content,
                             BridgeRequestHandler on_bridge_request) {
    // Lives as long as the web context, which is the process.
    auto* handlers = new SchemeHandlers{content, std::move(on_bridge_request)};
    webkit_web_context_register_uri_scheme(context, config::packaged_scheme, serve, handlers,
                                           [](gpointer data) { delete static_cast<SchemeHandlers*>(data); });
    // Only pages of our own scheme may show, frame or fetch its pages; a page
    // from the gateway or anywhere else cannot reach them. ("local" would also
    // block the scheme's same-origin fetches, which packaged pages need.)
    webkit_security_manager_register_uri_scheme_as_display_isolated(webkit_web_context_get_security_manager(context),
                                                                    config::packaged_scheme);
}

}  // namespace orvanta::shell
