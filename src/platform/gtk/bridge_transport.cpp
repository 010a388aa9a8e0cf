// Page calls arrive as fetch() POSTs to orvanta://ipc/<facility>/<operation>.
// The web view fills in the Origin header itself, so it tells us truthfully
// where the calling document (or frame) comes from; script cannot change it.
// Pages from other schemes cannot reach this scheme at all: it is registered
// display-isolated.
#include <libsoup/soup.h>

#include <cstring>

#include "platform/gtk/bridge_gtk.hpp"
#include "platform/gtk/content_scheme.hpp"

namespace orvanta::shell {
namespace {

guint status_for(const BridgeResult& result) {
    if (result) return 200;
    switch (result.error().kind) {
    case BridgeError::Kind::Refused: return 403;
    case BridgeError::Kind::Declined: return 404;
    case BridgeError::Kind::Invalid: return 400;
    case BridgeError::Kind::Unsupported:
    case BridgeError::Kind::Unavailable: return 501;
    case BridgeError::Kind::Failed: return 500;
    }
    return 500;
}

void finish(WebKitURISchemeRequest* request, const std::string& origin, const BridgeResult& result) {
    Json answer = result ? Json{{"result", *result}}
                         : Json{{"kind", kind_name(result.error().kind)}, {"message", result.error().message}};
    const std::string body = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    SchemeHeaders headers{{"Cache-Control", "no-store"}};
    // The caller may read the answer it was given, refusals included; a
    // refused caller learns nothing but the refusal.
    if (!origin.empty()) headers.emplace_back("Access-Control-Allow-Origin", origin);
    finish_scheme_request(request, status_for(result), body, "application/json", headers);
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

}  // namespace

void serve_bridge_request(Bridge& bridge, WebKitURISchemeRequest* request,
                          const std::function<void(std::function<void()>)>& to_ui_thread) {
    BridgeRequest call;
    std::string origin;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
        if (const char* value = soup_message_headers_get_one(headers, "Origin")) origin = value;
    call.caller.origin = origin;
    if (WebKitWebView* web_view = webkit_uri_scheme_request_get_web_view(request)) {
        call.caller.web_view_label = web_view_label(web_view);
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(web_view));
        if (top && gtk_widget_is_toplevel(top)) call.caller.window_label = window_label(top);
    }

    // "/<facility>/<operation>"; anything else names no operation.
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    const auto slash = path.find('/');
    call.facility = path.substr(0, slash);
    call.operation = slash == std::string::npos ? "" : path.substr(slash + 1);

    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const bool is_post = method && std::strcmp(method, "POST") == 0;
    // The bridge reads the body only after its checks.
    call.read_body = [request](std::size_t limit) { return read_body(request, limit); };

    g_object_ref(request);
    auto reply = [request, origin, to_ui_thread](BridgeResult result) {
        to_ui_thread([request, origin, result = std::move(result)] {
            finish(request, origin, result);
            g_object_unref(request);
        });
    };
    if (!is_post) {
        reply(BridgeError{BridgeError::Kind::Invalid, "page calls are POST requests"});
        return;
    }
    bridge.handle(std::move(call), std::move(reply));
}

}  // namespace orvanta::shell
