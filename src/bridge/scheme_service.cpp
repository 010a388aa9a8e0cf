// The application's scheme, answered once for every backend. Page calls
// arrive as fetch() POSTs to orvanta://ipc/<facility>/<operation>; the web
// view fills in their Origin header itself, so it says truthfully which
// document (or frame) is calling, and script cannot change it. Whether that
// origin may call is the bridge's decision.
#include "bridge/scheme_service.hpp"

#include <boost/url/parse.hpp>

namespace orvanta::shell {
namespace {

SchemeResponse not_found() { return SchemeResponse{404, "text/plain", {}, "Not Found"}; }

int status_for(const BridgeResult& result) {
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

SchemeResponse bridge_answer(const std::string& origin, const BridgeResult& result) {
    const Json answer = result ? Json{{"result", *result}}
                               : Json{{"kind", kind_name(result.error().kind)}, {"message", result.error().message}};
    SchemeResponse response{status_for(result), "application/json", {{"Cache-Control", "no-store"}},
                            answer.dump(-1, ' ', false, Json::error_handler_t::replace)};
    // The caller may read the answer it was given, refusals included; a
    // refused caller learns nothing but the refusal.
    if (!origin.empty()) response.headers.emplace_back("Access-Control-Allow-Origin", origin);
    return response;
}

void call_bridge(Bridge& bridge, std::string_view path, SchemeRequest request, SchemeRespond respond) {
    // "/<facility>/<operation>"; anything else names no operation.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const auto slash = path.find('/');
    BridgeRequest call;
    call.facility = std::string(path.substr(0, slash));
    call.operation = slash == std::string_view::npos ? "" : std::string(path.substr(slash + 1));
    call.caller.origin = request.origin;
    call.caller.window_label = std::move(request.window_label);
    call.caller.web_view_label = std::move(request.web_view_label);
    // The bridge reads the body only after its checks.
    call.read_body = std::move(request.read_body);

    auto reply = [origin = std::move(request.origin), respond = std::move(respond)](BridgeResult result) {
        respond(bridge_answer(origin, result));
    };
    if (request.method != "POST") {
        reply(BridgeError{BridgeError::Kind::Invalid, "page calls are POST requests"});
        return;
    }
    bridge.handle(std::move(call), std::move(reply));
}

}  // namespace

void serve_scheme_request(Bridge* bridge, const config::PackagedContent& content, SchemeRequest request,
                          SchemeRespond respond) {
    const auto parsed = boost::urls::parse_uri(request.uri);
    if (!parsed || parsed->scheme() != config::packaged_scheme) {
        respond(not_found());
        return;
    }
    const auto host = parsed->encoded_host();
    if (host == config::bridge_host && bridge) {
        call_bridge(*bridge, parsed->encoded_path(), std::move(request), std::move(respond));
        return;
    }
    if (host == config::packaged_host) {
        if (const config::PackagedEntry* entry = content.find(parsed->path())) {
            // Exactly what was packaged: no policy or other header is added.
            if (auto page = config::decompress(*entry)) {
                respond(SchemeResponse{200, std::string(entry->mime_type), {}, std::move(*page)});
                return;
            }
        }
    }
    respond(not_found());
}

}  // namespace orvanta::shell
