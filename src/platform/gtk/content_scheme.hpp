// Serving the packaged pages to the web view under the application's own scheme.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <webkit2/webkit2.h>

#include "config/packaged_content.hpp"

namespace orvanta::shell {

// Answers orvanta://localhost/<path> from the packaged table and hands
// orvanta://ipc/... to the page bridge, when there is one; everything else 404.
// Answers a request of the scheme with `body`, typed as `content_type`, and
// `extra_headers` besides. Packaged pages get no extra headers: nothing else
// is added to what they are served with.
using SchemeHeaders = std::vector<std::pair<const char*, std::string>>;
void finish_scheme_request(WebKitURISchemeRequest* request, guint status, std::string_view body,
                           const std::string& content_type, const SchemeHeaders& extra_headers = {});

using BridgeRequestHandler = std::function<void(WebKitURISchemeRequest*)>;
void register_content_scheme(WebKitWebContext* context, const config::PackagedContent& content,
                             BridgeRequestHandler on_bridge_request = nullptr);

}  // namespace orvanta::shell
