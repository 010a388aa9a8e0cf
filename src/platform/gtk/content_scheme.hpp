// The application's own scheme in WebKitGTK: requests become SchemeRequests
// for the portable scheme service, and its answers become WebKit responses.
#pragma once

#include <functional>

#include <webkit2/webkit2.h>

#include "bridge/bridge.hpp"
#include "config/packaged_content.hpp"

namespace orvanta::shell {

// Serves orvanta:// in `context`: the packaged pages, and the page bridge's
// calls when there is a bridge. `to_ui_thread` brings an answer that a bridge
// operation gives on a worker back to the UI thread, where WebKit wants it;
// without a bridge every answer is given at once.
void register_content_scheme(WebKitWebContext* context, const config::PackagedContent& content,
                             Bridge* bridge = nullptr,
                             std::function<void(std::function<void()>)> to_ui_thread = nullptr);

}  // namespace orvanta::shell
