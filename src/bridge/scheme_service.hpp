// The application's own scheme, served the same way on every platform: the
// backend turns what its web view asks for into a SchemeRequest and sends
// back whatever SchemeResponse it is handed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "config/packaged_content.hpp"

namespace orvanta::shell {

struct SchemeRequest {
    std::string method;  // "GET", "POST", ...
    std::string uri;     // as the web view asked for it
    // The Origin header as the web view set it (script cannot change it);
    // empty when it sent none.
    std::string origin;
    // The labels of the window and web view that asked.
    std::string window_label;
    std::string web_view_label;
    // Reads the body, up to `limit + 1` bytes; empty when there is none.
    std::function<std::string(std::size_t limit)> read_body;
};

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    // Besides Content-Type, which every response carries.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

using SchemeRespond = std::function<void(SchemeResponse)>;

// Answers orvanta://localhost/<path> from the packaged table and
// orvanta://ipc/<facility>/<operation> through the bridge (when there is
// one); anything else with 404. `respond` is called exactly once: at once for
// content, and for bridge calls on whatever thread the operation finishes on.
void serve_scheme_request(Bridge* bridge, const config::PackagedContent& content, SchemeRequest request,
                          SchemeRespond respond);

}  // namespace orvanta::shell
