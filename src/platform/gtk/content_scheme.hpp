// The application's own scheme in WebKitGTK: requests become SchemeRequests
// for the portable scheme service, and its answers become WebKit responses.
#pragma once

#include <functional>
#include <string>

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

// Whether `uri` (may be null) has this scheme and, unless `host` is null,
// this host; both compared without regard to case.
bool has_scheme_and_host(const char* uri, const char* scheme, const char* host);

// Whether `uri` (may be null) is one of the packaged pages.
bool is_packaged_page(const char* uri);

// Leaves the packaged page `web_view` shows for `url` the way
// location.replace() does, so that the packaged page is not left behind in
// the history: the page is reloaded, and the reload is answered with a page
// that replaces itself with `url`. (Running that script in the page from
// here would do the same, but reading its result brings up a JavaScript
// engine in this process, some 5 MiB kept for as long as the application
// runs.) Needs scripts on in the web view.
void leave_packaged_page(WebKitWebView* web_view, const std::string& url);

// Whether a navigation of `web_view` to `uri` is the reload that
// leave_packaged_page started.
bool is_leaving_reload(WebKitWebView* web_view, const char* uri);

}  // namespace orvanta::shell
